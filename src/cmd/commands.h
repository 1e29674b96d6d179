#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "support/error/error.h"

// The program's commands: the only part of the program that prints, reads
// the environment or talks to the terminal.
namespace kelvane::cmd {

// The resolved global options.
struct GlobalOptions {
  std::string mongoUri;
  std::string database;
  std::string keyHex;
};

// Builders of the subcommands, registered on `root` in this order.
std::unique_ptr<cli::Command> newBackupCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newRestoreCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newInspectCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newVerifyCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newListCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newPruneCmd(CLI::App& root, const cli::CommandEnv& env);

Result<GlobalOptions> resolveGlobals(const cli::GlobalFlags& flags);
std::string keyFromEnv();
std::string databaseFromUri(std::string_view uri);

}  // namespace kelvane::cmd
