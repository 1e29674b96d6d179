#include <memory>

#include "cmd/command.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kRestoreLong =
    "restore loads an archive into a MongoDB database.\n"
    "\n"
    "The target is expected to be empty. A database that already holds data\n"
    "is refused unless --force is given, which drops each collection in the\n"
    "archive before loading it. There are no merge semantics: merging two\n"
    "control planes reconciles nothing, and upserting would resurrect\n"
    "revoked keys and deleted users.\n"
    "\n"
    "Restore does not touch Redis. Sessions are all it holds, so everyone\n"
    "signs in again.";

// The flags of restore as the parser left them.
struct RestoreFlags {
  bool force = false;
  std::string confirmDb;
  bool ignoreKeyMismatch = false;
};

Status runRestore(const CommandEnv& env, const RestoreFlags&, const std::string& /*archive*/) {
  const Result<globalOpts> globals = resolveGlobals(env.globals);
  if (!globals) return std::unexpected(globals.error());
  return fail("restore is not built yet");
}

}  // namespace

std::unique_ptr<Command> newRestoreCmd(CLI::App& root, const CommandEnv& env) {
  auto command = addCommand(root, "restore ARCHIVE", "Load an archive into a database", kRestoreLong);
  auto flags = std::make_shared<RestoreFlags>();
  CLI::App& app = *command->app;
  app.add_flag("--force", flags->force, "drop each collection in the archive before loading it");
  app.add_option("--confirm-db", flags->confirmDb,
                 "name of the database being overwritten; required with --force when there is no terminal")
      ->type_name("string");
  app.add_flag("--ignore-key-mismatch", flags->ignoreKeyMismatch,
               "restore even though KEY_ENCRYPTION_KEY does not match the archive");
  command->checkArgs = [](const Command& self) { return exactArgs(self, 1); };
  command->run = [env, flags](const Command& self) { return runRestore(env, *flags, self.args.front()); };
  return command;
}

}  // namespace kelvane::cmd
