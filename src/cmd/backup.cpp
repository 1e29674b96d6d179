#include <memory>

#include "cmd/command.h"
#include "cmd/list_flag.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kBackupLong =
    "backup writes every collection in the database to a gzipped tar\n"
    "archive, along with a fingerprint of KEY_ENCRYPTION_KEY.\n"
    "\n"
    "The key itself is never written. The fingerprint is what lets a later\n"
    "restore refuse rather than produce a database whose secrets nobody\n"
    "can read.\n"
    "\n"
    "Pass --out - to stream to stdout, which is how this composes with\n"
    "restic, age, or aws s3 cp -.";

// The flags of backup as the parser left them.
struct BackupFlags {
  std::string out = ".";
  std::vector<std::string> exclude;
  bool allowNoKey = false;
};

Status runBackup(const CommandEnv& env, const BackupFlags&) {
  const Result<globalOpts> globals = resolveGlobals(env.globals);
  if (!globals) return std::unexpected(globals.error());
  return fail("backup is not built yet");
}

}  // namespace

std::unique_ptr<Command> newBackupCmd(CLI::App& root, const CommandEnv& env) {
  auto command = addCommand(root, "backup", "Write an archive of the database", kBackupLong);
  auto flags = std::make_shared<BackupFlags>();
  CLI::App& app = *command->app;
  app.add_option("--out", flags->out, "directory to write the archive into, or - for stdout")
      ->type_name("string")
      ->default_str(flags->out);
  addListFlag(app, "--exclude", flags->exclude,
              "collections to leave out, comma separated (recorded in the manifest)");
  app.add_flag("--allow-no-key", flags->allowNoKey,
               "back up without KEY_ENCRYPTION_KEY set; only for a deployment storing no encrypted data");
  command->checkArgs = noArgs;
  command->run = [env, flags](const Command&) { return runBackup(env, *flags); };
  return command;
}

}  // namespace kelvane::cmd
