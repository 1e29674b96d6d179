#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include "backup/dump.h"
#include "cmd/command.h"
#include "cmd/connect.h"
#include "cmd/destination.h"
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

std::int64_t documentCount(const backup::Manifest& manifest) {
  std::int64_t total = 0;
  for (const backup::CollectionEntry& entry : *manifest.collections) total += entry.documents;
  return total;
}

Status runBackup(const CommandEnv& env, const BackupFlags& flags) {
  const Result<GlobalOptions> globals = resolveGlobals(env.globals);
  if (!globals) return fail(globals.error());
  // Declared before the destination, so destroyed after it: an archive that
  // was not committed is cleaned up before the client disconnects.
  const Result<mongo::ClientPtr> client = connect(*globals);
  if (!client) return fail(client.error());
  const Result<BackupDestination> destination = backupDestination(flags.out, globals->database);
  if (!destination) return fail(destination.error());

  const Result<backup::Manifest> manifest = backup::dump({.client = client->get(),
                                                          .database = globals->database,
                                                          .exclude = flags.exclude,
                                                          .keyHex = globals->keyHex,
                                                          .allowNoKey = flags.allowNoKey,
                                                          .toolVersion = env.version,
                                                          .out = destination->dest->out()});
  if (!manifest) return fail(manifest.error());
  if (Status committed = destination->dest->commit(); !committed) return committed;

  env.console.err << fmt::format("wrote {}: {} collections, {} documents\n", destination->label,
                                 manifest->collections->size(), documentCount(*manifest));
  if (!manifest->keyFingerprint) {
    env.console.err << "warning: no key recorded; nothing in this archive proves its ciphertext can ever be read\n";
  }
  env.console.err << std::flush;
  return {};
}

}  // namespace

std::unique_ptr<Command> newBackupCmd(CLI::App& root, const CommandEnv& env) {
  auto command = addCommand(root, "backup", "Write an archive of the database", kBackupLong);
  auto flags = std::make_shared<BackupFlags>();
  CLI::App& app = *command->app;
  app.add_option("--out", flags->out, "directory to write the archive into, or - for stdout")
      ->type_name("string")
      ->default_str(flags->out);
  addListFlag(app, "--exclude", flags->exclude, "collections to leave out, comma separated (recorded in the manifest)");
  app.add_flag("--allow-no-key", flags->allowNoKey,
               "back up without KEY_ENCRYPTION_KEY set; only for a deployment storing no encrypted data");
  command->checkArgs = noArgs;
  command->run = [env, flags](const Command&) { return runBackup(env, *flags); };
  return command;
}

}  // namespace kelvane::cmd
