#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace kelvane::cli {

// The whole command tree, built afresh for every run.
struct Root {
  std::unique_ptr<CLI::App> app;
  Command command;  // the root's own texts; it has no run operation
  GlobalFlags globals;
  bool versionWanted = false;
  std::vector<std::string> strayWords;  // words before any command, naming none
  std::string version;
  std::vector<std::unique_ptr<Command>> commands;  // backup, restore, inspect, verify, drill, list, prune
  std::unique_ptr<Command> help;                   // "help [command]"
  std::unique_ptr<Command> completion;             // "completion SHELL"
  std::unique_ptr<Command> manual;                 // hidden: the manual page, for packaging
};

// The commands the root's help lists, in its order.
std::vector<const Command*> listedCommands(const Root& root);

}  // namespace kelvane::cli
