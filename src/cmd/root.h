#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "support/error.h"

namespace kelvane::cmd {

// The whole command tree, built afresh for every run.
struct Root {
  std::unique_ptr<CLI::App> app;
  Command command;  // the root's own texts; it has no run operation
  GlobalFlags globals;
  bool versionWanted = false;
  std::vector<std::string> strayWords;  // words before any command, naming none
  std::string version;
  std::vector<std::unique_ptr<Command>> commands;  // backup, restore, inspect, verify
  std::unique_ptr<Command> help;                   // "help [command]"
  std::unique_ptr<Command> completion;             // "completion SHELL"
  std::unique_ptr<Command> manual;                 // hidden: the manual page, for packaging
};

// The commands the root's help lists, in its order.
std::vector<const Command*> listedCommands(const Root& root);

std::unique_ptr<Root> newRoot(std::string version, Console& console);

// Runs the command line `args` (program name excluded) and returns the chosen
// command's error, or the parser's own for a line it cannot accept. Nothing
// is thrown past it.
Status execute(const std::string& version, const std::vector<std::string>& args, Console& console);

}  // namespace kelvane::cmd
