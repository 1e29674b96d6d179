#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "backup/restore.h"
#include "cmd/command.h"
#include "cmd/confirm.h"
#include "cmd/connect.h"
#include "cmd/interrupt.h"
#include "cmd/open_archive.h"
#include "support/columns.h"
#include "support/quote.h"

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

constexpr const char* kRestoreExamples =
    "# Load an archive into an empty database\n"
    "kelvanectl restore --db control kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# Replace what the database holds, where no terminal can ask\n"
    "kelvanectl restore --db control --force --confirm-db control kelvane-backup-control-20261231T020000Z.tar.gz";

// The flags of restore as the parser left them.
struct RestoreFlags {
  bool force = false;
  std::string confirmDb;
  bool ignoreKeyMismatch = false;
};

// Prints each warning the moment the restore gives it. Warnings quote names
// from the archive and the target, so control characters are escaped: a
// warning stays one line and cannot steer the terminal.
std::function<void(std::string_view)> warningPrinter(std::ostream& err) {
  return [&err](std::string_view text) { err << "warning: " << escapeControls(text) << '\n' << std::flush; };
}

// The restored collections as an aligned table.
std::string resultTable(const std::vector<backup::RestoredCollection>& restored) {
  std::string cells = "COLLECTION\tDOCUMENTS\tINDEXES\n";
  for (const backup::RestoredCollection& collection : restored) {
    if (collection.view) continue;
    cells += fmt::format("{}\t{}\t{}\n", escapeControls(collection.name), collection.documents, collection.indexes);
  }
  return alignColumns(cells);
}

// The collection the restore last reported a batch of.
struct InFlight {
  std::string name;
  std::int64_t documents = 0;
};

// After a failure part way, what stays restored: nothing is rolled back, so
// the operator needs to know which collections are complete and how far the
// one in flight got. Nothing when the failure came before any write.
void reportHowFar(std::ostream& err, const std::vector<backup::RestoredCollection>& restored, const InFlight& inFlight,
                  const backup::Manifest& manifest, const std::string& database) {
  const bool partial = !inFlight.name.empty() &&
                       std::ranges::none_of(restored, [&](const auto& done) { return done.name == inFlight.name; });
  if (restored.empty() && !partial) return;
  const std::vector<backup::CollectionEntry> none;
  const std::vector<backup::CollectionEntry>& archived = manifest.collections ? *manifest.collections : none;
  if (!restored.empty()) err << resultTable(restored);
  const auto collections =
      std::ranges::count_if(restored, [](const backup::RestoredCollection& done) { return !done.view; });
  err << fmt::format("stopped after restoring {} of {} collections into {}", collections, archived.size(),
                     escapeControls(database));
  if (partial) {
    const auto entry = std::ranges::find(archived, inFlight.name, &backup::CollectionEntry::name);
    const std::int64_t total = entry != archived.end() ? entry->documents : inFlight.documents;
    err << fmt::format("; {} has {} of its {} documents", escapeControls(inFlight.name), inFlight.documents, total);
  }
  err << '\n' << std::flush;
}

Status runRestore(const CommandEnv& env, const RestoreFlags& flags, const std::string& archivePath) {
  const Result<GlobalOptions> globals = resolveGlobals(env.globals);
  if (!globals) return fail(globals.error());
  // Declared first, so destroyed last: the archive is closed after the
  // client has disconnected, on every way out.
  Result<backup::Reader> archive = openArchive(archivePath, ArchiveReads::kTwice);
  if (!archive) return fail(archive.error());
  if (flags.force) {
    const Status confirmed =
        confirmDestruction(env.console.in, env.console.out, stdinIsTerminal(), flags.confirmDb, globals->database);
    if (!confirmed) return confirmed;
  }
  if (stopRequested()) return fail(kErrInterrupted);
  const Result<mongo::ClientPtr> client = connect(*globals);
  if (!client) return fail(client.error());

  backup::RestoreOptions options;
  options.client = client->get();
  options.database = globals->database;
  options.archive = &*archive;
  options.force = flags.force;
  options.keyHex = globals->keyHex;
  options.ignoreKeyMismatch = flags.ignoreKeyMismatch;
  options.onWarning = warningPrinter(env.console.err);
  options.stopRequested = stopRequested;
  InFlight inFlight;
  options.onProgress = [&inFlight](std::string_view name, std::int64_t documents) {
    inFlight.name = name;
    inFlight.documents = documents;
  };
  std::vector<backup::RestoredCollection> restored;
  if (Status status = backup::restore(options, restored); !status) {
    reportHowFar(env.console.err, restored, inFlight, archive->manifest(), globals->database);
    return status;
  }

  const auto views = static_cast<std::size_t>(
      std::ranges::count_if(restored, [](const backup::RestoredCollection& r) { return r.view; }));
  env.console.out << resultTable(restored)
                  << fmt::format("\nrestored {} collections{} into {}\n", restored.size() - views,
                                 views == 0 ? "" : fmt::format(" and {} views", views), globals->database)
                  << std::flush;
  return {};
}

}  // namespace

std::unique_ptr<Command> newRestoreCmd(CLI::App& root, const CommandEnv& env) {
  auto command = addCommand(root, "restore ARCHIVE", "Load an archive into a database", kRestoreLong);
  command->examples = kRestoreExamples;
  command->argCandidates = archiveFiles();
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
