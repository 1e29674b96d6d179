#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "cli/command.h"

namespace kelvane::cli {

struct Root;

// The manual page kelvanectl(1), in roff, made from the help texts of the
// tree under `root`.
std::string manPage(const Root& root);

// A command left out of the help and of completion, that prints the manual
// page; the package build runs it.
std::unique_ptr<Command> newManualCmd(CLI::App& app, const CommandEnv& env, const Root& root);

}  // namespace kelvane::cli
