#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace kelvane::cli {

// The help of one command, in the layout cobra made familiar: the long text,
// its examples, then "Usage:", "Available Commands:", "Flags:" and "Global
// Flags:", then the command's reference lists but those for the manual page
// alone. `inherited` are the root's flags that the command reads as well.
std::string renderHelp(const Command& command, const std::vector<const Command*>& subcommands,
                       const std::vector<const CLI::Option*>& inherited);

// " (default X)" after a value flag's description, as the help and the manual
// page show it: texts are quoted, numbers are not, as cobra shows them.
std::string defaultSuffix(std::string_view defaultText);

}  // namespace kelvane::cli
