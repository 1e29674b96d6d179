#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/command_tree.h"
#include "support/error/error.h"

namespace kelvane::cli {

struct Root;

// The shells "completion" writes a script for, in the order its help names them.
extern const std::vector<std::string> kCompletionShells;

// The completion script for `shell` ("bash", "zsh", "fish" or "powershell"),
// made from `tree` (kelvanectl first, as summarizeTree lists it).
Result<std::string> completionScript(std::string_view shell, const std::vector<CommandSummary>& tree);

// "completion SHELL": prints the script for the tree under `root`.
std::unique_ptr<Command> newCompletionCmd(CLI::App& app, const CommandEnv& env, const Root& root);

}  // namespace kelvane::cli
