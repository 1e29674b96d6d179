#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "cmd/command.h"

namespace kelvane::cmd {

struct Root;

// The manual page kelvanectl(1), in roff, made from the help texts of the
// tree under `root`.
std::string manPage(const Root& root);

// A command left out of the help and of completion, that prints the manual
// page; the package build runs it.
std::unique_ptr<Command> newManualCmd(CLI::App& app, const CommandEnv& env, const Root& root);

}  // namespace kelvane::cmd
