#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_tree.h"

// One generator per shell, each writing its script from the same summary of
// the tree; only completion.cpp calls them.
namespace kelvane::cli::completion {

std::string bashScript(const std::vector<CommandSummary>& tree);
std::string zshScript(const std::vector<CommandSummary>& tree);
std::string fishScript(const std::vector<CommandSummary>& tree);
std::string powershellScript(const std::vector<CommandSummary>& tree);

// `text` in single quotes for bash and zsh, where nothing inside is special
// but the quote itself.
std::string singleQuoted(std::string_view text);

// The names of the commands below kelvanectl, in the tree's order.
std::vector<std::string> commandNames(const std::vector<CommandSummary>& tree);

// The names a flag goes by: "--help" and "-h".
std::vector<std::string> flagNames(const FlagSummary& flag);

}  // namespace kelvane::cli::completion
