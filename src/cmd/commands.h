#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "mongo/connect.h"
#include "support/error/error.h"

// The program's commands: the only part of the program that prints, reads
// the environment or talks to the terminal.
namespace kelvane::cmd {

// The key as the environment gives it, from KEY_ENCRYPTION_KEY or the file
// KEY_ENCRYPTION_KEY_FILE names, with what reading it found worth a warning.
struct KeyText {
  std::string hex;      // trimmed; empty when neither is set
  std::string warning;  // empty when there is nothing to say
};

// The resolved global options.
struct GlobalOptions {
  std::string mongoUri;
  std::string database;
  std::string keyHex;
  std::string keyWarning;  // of KeyText
  // Nothing named a database, so `database` is the fallback the caller gave.
  bool databaseFromFallback = false;
};

// Builders of the subcommands, registered on `root` in this order.
std::unique_ptr<cli::Command> newBackupCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newRestoreCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newInspectCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newDiffCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newVerifyCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newDrillCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newListCmd(CLI::App& root, const cli::CommandEnv& env);
std::unique_ptr<cli::Command> newPruneCmd(CLI::App& root, const cli::CommandEnv& env);

// `fallbackDatabase`, when not empty, stands in for a database that neither
// --db, MONGO_DB nor the URI names.
Result<GlobalOptions> resolveGlobals(const cli::GlobalFlags& flags, std::string_view fallbackDatabase = {});
// The connection string alone, for a command that names its own database.
Result<std::string> resolveMongoUri(const cli::GlobalFlags& flags);
Result<KeyText> keyFromEnv();
// keyFromEnv's key, refused unless it is well formed: a mistyped key is
// reported as itself, before the server or the destination is asked.
Result<KeyText> usableKeyFromEnv();
std::string databaseFromUri(std::string_view uri);

// The --db of a command that reads a directory of archives: its own, or the
// one given before the command; the two naming different databases is a slip.
Result<std::string> databaseFilter(const cli::GlobalFlags& flags, const std::string& own);
// The same for a command whose --db takes a list.
Result<std::vector<std::string>> databasesFilter(const cli::GlobalFlags& flags, const std::vector<std::string>& own);

// What connect is told while it waits: the interrupts, and, at a terminal
// and not under --quiet, that the server is slow to answer.
mongo::ConnectWatch connectWatch(const cli::CommandEnv& env, bool quiet);

}  // namespace kelvane::cmd
