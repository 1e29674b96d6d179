#pragma once

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "support/error/error.h"

namespace kelvane::cli {

struct Root;

// The usage error for a command line the parser refused, `selected` being the
// command it had chosen (nothing for kelvanectl itself): an unknown flag
// names the flags close to it, a flag that takes one value and was given
// twice says so, anything else keeps the parser's own text.
Error parseFailure(const Root& root, const Command* selected, const CLI::ParseError& error);

}  // namespace kelvane::cli
