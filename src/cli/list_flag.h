#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.h"

namespace kelvane::cli {

// One value of a list flag: names separated by commas, each taken verbatim
// (surrounding spaces included); a name enclosed in double quotes may hold
// commas, and a doubled quote inside it stands for one. The empty value is
// the empty list.
Result<std::vector<std::string>> parseListValue(std::string_view value);

// A flag "--name NAMES" whose every occurrence takes one list value and appends its names
// to `into`; a malformed value is a flag error. `placeholder` names the
// values in the help.
CLI::Option* addListFlag(CLI::App& app, const std::string& name, std::vector<std::string>& into,
                         const std::string& help, const std::string& placeholder = "NAMES");

}  // namespace kelvane::cli
