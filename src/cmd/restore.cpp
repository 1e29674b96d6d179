#include <malloc.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/restore.h"
#include "cli/command.h"
#include "cli/count_flag.h"
#include "cli/quiet_flag.h"
#include "cli/text_flag.h"
#include "cmd/commands.h"
#include "cmd/open_archive.h"
#include "cmd/report/restore_report.h"
#include "console/confirm.h"
#include "console/interrupt.h"
#include "console/progress.h"
#include "mongo/connect.h"
#include "support/text/columns.h"
#include "support/text/quote.h"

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

// One ordered stream of batches per collection unless --parallel asks for
// more: that keeps each collection's archived natural order.
constexpr unsigned kDefaultParallel = 1;
// Collections loaded at once, as mongorestore loads them.
constexpr unsigned kDefaultParallelCollections = 4;

// What every restore says it does not bring back. It reports nothing that
// went wrong, so --quiet drops it.
constexpr std::string_view kRedisNotRestored =
    "Redis is not restored. Sessions are the only state it holds, so everyone signs in again.";

// The flags of restore as the parser left them.
struct RestoreFlags {
  bool force = false;
  std::string confirmDb;
  bool ignoreKeyMismatch = false;
  bool noProgress = false;
  unsigned parallel = kDefaultParallel;
  unsigned parallelCollections = kDefaultParallelCollections;
  bool quiet = false;
  bool json = false;
};

bool completed(const backup::RestoredCollection& collection) {
  return collection.state == backup::RestoreState::kCompleted;
}

// The completed collections as an aligned table.
std::string resultTable(const std::vector<backup::RestoredCollection>& restored) {
  std::string cells = "COLLECTION\tDOCUMENTS\tINDEXES\n";
  for (const backup::RestoredCollection& collection : restored) {
    if (collection.view || !completed(collection)) continue;
    cells += fmt::format("{}\t{}\t{}\n", escapeControls(collection.name), collection.documents, collection.indexes);
  }
  return alignColumns(cells);
}

// The documents loaded so far per collection, as the restore reports its
// batches: for the progress line, and for the report after a failure.
// Batches may be reported from several threads.
class LoadTracker {
 public:
  LoadTracker(const backup::Manifest& manifest, console::Progress& progress) : progress_(progress) {
    for (const backup::CollectionEntry& entry : manifest.collections.value_or(std::vector<backup::CollectionEntry>{})) {
      totals_[entry.name] = entry.documents;
      remaining_ += entry.documents;
    }
  }

  void batch(std::string_view name, std::int64_t documents) {
    const std::lock_guard lock(mutex_);
    std::int64_t& seen = loaded_[std::string(name)];
    remaining_ -= documents - seen;
    inserted_ += documents - seen;
    seen = documents;
    progress_.update([&] {
      const double rate = static_cast<double>(inserted_) / console::secondsSince(start_);
      const auto left = std::chrono::seconds(
          std::llround(static_cast<double>(std::max<std::int64_t>(remaining_, 0)) / std::max(rate, 1.0)));
      return fmt::format("restore {}: {} of {} documents, {}, about {} left", escapeControls(name), documents,
                         totalOf(name), console::countRate(rate), console::duration(left));
    });
  }

  // After a failure part way, what the restore changed: nothing is rolled
  // back, so the operator needs to know which collections are complete,
  // which are not, and what was dropped. Nothing when nothing was changed.
  void reportHowFar(std::ostream& err, const std::vector<backup::RestoredCollection>& changed,
                    const std::string& database) {
    const std::lock_guard lock(mutex_);
    if (changed.empty()) return;
    progress_.clear();
    const auto collections = std::ranges::count_if(
        changed, [](const backup::RestoredCollection& change) { return !change.view && completed(change); });
    if (collections > 0) err << resultTable(changed);
    err << fmt::format("stopped after restoring {} of {} collections into {}{}\n", collections, totals_.size(),
                       escapeControls(database), unfinished(changed))
        << std::flush;
  }

  // What the restore left short of complete, collection by collection: each
  // as "; <name> ...", or nothing.
  std::string unfinished(const std::vector<backup::RestoredCollection>& changed) const {
    std::string text;
    for (const backup::RestoredCollection& change : changed) text += howFar(change);
    return text;
  }

 private:
  std::string howFar(const backup::RestoredCollection& change) const {
    const std::string name = escapeControls(change.name);
    const std::int64_t total = totalOf(change.name);
    switch (change.state) {
      case backup::RestoreState::kDropped:
        return fmt::format("; {} was dropped and not restored", name);
      case backup::RestoreState::kCreated:
        return fmt::format("; {} was {}created and holds none of its {} documents", name,
                           change.dropped ? "dropped, then " : "", total);
      case backup::RestoreState::kPartial:
        return fmt::format("; {} {}has {} of its {} documents{}", name, change.dropped ? "was dropped and " : "",
                           change.documents, total, change.documents == total ? notAllIndexes(change) : "");
      case backup::RestoreState::kCompleted:
        return change.dropped ? fmt::format("; {} was dropped, then restored", name) : "";
    }
    return "";
  }

  static std::string notAllIndexes(const backup::RestoredCollection& change) {
    if (change.indexesNotBuilt.empty()) return " and not all of its indexes";
    std::vector<std::string> names;
    for (const std::string& index : change.indexesNotBuilt) names.push_back(escapeControls(index));
    return fmt::format(" and not all of its indexes ({} not built)", fmt::join(names, ", "));
  }

  std::int64_t totalOf(std::string_view name) const {
    const auto total = totals_.find(std::string(name));
    return total != totals_.end() ? total->second : 0;
  }

  console::Progress& progress_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> totals_;
  std::map<std::string, std::int64_t> loaded_;
  std::int64_t remaining_ = 0;
  std::int64_t inserted_ = 0;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Batches of some MiB are made on the reading thread and their copies on the
// insert threads, and freed on others. glibc's adaptive threshold soon serves
// buffers that large from its arenas, whose freed pages stay with the
// process: at four threads the peak then grows with the collection. A fixed
// threshold maps each one and returns it when it is freed.
constexpr int kMappedAllocation = 1 << 20;

// When standard input carried the archive, the operator can still be asked
// at the controlling terminal, as ssh and sudo ask for a password; only a
// process without one needs --confirm-db.
Status confirm(const cli::CommandEnv& env, const RestoreFlags& flags, bool stdinCarriedArchive,
               const std::string& target) {
  if (!stdinCarriedArchive || !flags.confirmDb.empty()) {
    // With --json standard output carries the document alone, and may well
    // be a file: the prompt is asked where the operator sees it.
    std::ostream& prompt = flags.json ? env.console.err : env.console.out;
    return console::confirmDestruction(env.console.in, prompt, console::stdinIsTerminal(), flags.confirmDb, target);
  }
  std::ifstream in("/dev/tty");
  std::ofstream out("/dev/tty");
  return console::confirmDestruction(in, out, in.is_open() && out.is_open(), flags.confirmDb, target);
}

Status runRestore(const cli::CommandEnv& env, const RestoreFlags& flags, const std::string& archivePath,
                  RestoreSummary& summary) {
  mallopt(M_MMAP_THRESHOLD, kMappedAllocation);
  summary.archive = archivePath;
  const Result<GlobalOptions> globals = resolveGlobals(env.globals);
  if (!globals) return fail(globals.error());
  summary.database = globals->database;
  if (!globals->keyWarning.empty()) {
    summary.warnings.push_back(globals->keyWarning);
    env.console.err << "warning: " << globals->keyWarning << "\n" << std::flush;
  }
  // Declared first, so destroyed last: the archive is closed after the
  // client has disconnected, on every way out.
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  Result<backup::ArchiveReader> archive =
      openArchive(archivePath, ArchiveReads::kTwice, progress, placeOptions(env.console.err));
  if (!archive) return fail(archive.error());
  summary.manifest = archive->manifest();
  if (flags.force) {
    if (Status confirmed = confirm(env, flags, archivePath == "-", globals->database); !confirmed) return confirmed;
  }
  if (console::stopRequested()) return fail(kErrInterrupted);
  // The workers' clients come from the pool; the restore's own steps run on
  // one more, held throughout and given back before the pool goes.
  const Result<mongo::ClientPoolPtr> pool = mongo::connectPool(globals->mongoUri, console::stopRequested);
  if (!pool) return fail(pool.error());
  const mongo::PooledClient client(pool->get());
  if (client.get() == nullptr) return fail("MongoDB did not answer: the client pool gave no client");

  backup::RestoreOptions options;
  options.client = client.get();
  options.pool = pool->get();
  options.parallel = flags.parallel;
  options.parallelCollections = flags.parallelCollections;
  options.database = globals->database;
  options.archive = &*archive;
  options.force = flags.force;
  options.keyHex = globals->keyHex;
  options.ignoreKeyMismatch = flags.ignoreKeyMismatch;
  options.onWarning = [&summary, print = console::warningPrinter(env.console.err, progress)](std::string_view text) {
    summary.warnings.emplace_back(text);
    print(text);
  };
  // --quiet keeps the reminder out of sight, not out of the document.
  options.onChecked = [&options, &summary, quiet = flags.quiet] {
    if (quiet) {
      summary.warnings.emplace_back(kRedisNotRestored);
    } else {
      options.onWarning(kRedisNotRestored);
    }
  };
  options.stopRequested = console::stopRequested;
  LoadTracker tracker(archive->manifest(), progress);
  options.onProgress = [&tracker](std::string_view name, std::int64_t documents) { tracker.batch(name, documents); };
  std::vector<backup::RestoredCollection>& restored = summary.changed;
  if (Status status = backup::restore(options, restored); !status) {
    // The document tells the same, row by row.
    if (!flags.json) tracker.reportHowFar(env.console.err, restored, globals->database);
    return status;
  }
  progress.clear();
  if (flags.quiet || flags.json) return {};

  const auto views = static_cast<std::size_t>(
      std::ranges::count_if(restored, [](const backup::RestoredCollection& r) { return r.view; }));
  const std::string viewsText = views == 0 ? "" : fmt::format(" and {} views", views);
  // A collection restored without an index it was archived with is partial,
  // and said to be so beside the count of those complete.
  std::vector<backup::RestoredCollection> incomplete;
  std::ranges::copy_if(restored, std::back_inserter(incomplete),
                       [](const backup::RestoredCollection& r) { return !completed(r); });
  const std::string unfinished = tracker.unfinished(incomplete);
  const std::size_t collections = restored.size() - views - incomplete.size();
  env.console.out << resultTable(restored)
                  << (unfinished.empty()
                          ? fmt::format("\nrestored {} collections{} into {}\n", restored.size() - views, viewsText,
                                        globals->database)
                          : fmt::format("\nrestored {} of {} collections{} into {}{}\n", collections,
                                        restored.size() - views, viewsText, globals->database, unfinished))
                  << std::flush;
  return {};
}

// With --json every run ends in one document on standard output, a failed
// one too; the error line still follows on standard error.
Status restoreCommand(const cli::CommandEnv& env, const RestoreFlags& flags, const std::string& archivePath) {
  const auto start = std::chrono::steady_clock::now();
  RestoreSummary summary;
  Status status = runRestore(env, flags, archivePath, summary);
  if (!flags.json) return status;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  writeJson(env.console.out, restoreJson(summary, status, took.count()));
  return status;
}

}  // namespace

std::unique_ptr<cli::Command> newRestoreCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "restore ARCHIVE", "Load an archive into a database", kRestoreLong);
  command->examples = kRestoreExamples;
  command->argCandidates = cli::archiveFiles();
  auto flags = std::make_shared<RestoreFlags>();
  CLI::App& app = *command->app;
  app.add_flag("--force", flags->force, "drop each collection in the archive before loading it");
  cli::addTextFlag(app, "--confirm-db", "NAME", flags->confirmDb,
                   "name of the database being overwritten; required with --force when there is no terminal");
  console::addNoProgressFlag(app, flags->noProgress);
  cli::addQuietFlag(app, flags->quiet);
  app.add_flag("--json", flags->json, "print what was restored, or how far a failed restore got, as one JSON document");
  app.add_flag("--ignore-key-mismatch", flags->ignoreKeyMismatch,
               "restore even though KEY_ENCRYPTION_KEY does not match the archive");
  cli::addCountFlag(app, "--parallel", flags->parallel,
                    "batches of a collection inserted at once, each on a connection of its own; above 1 a "
                    "collection may come back in another natural order (capped ones never do)",
                    std::to_string(kDefaultParallel));
  cli::addCountFlag(app, "--parallel-collections", flags->parallelCollections,
                    "collections loaded at once, each in its archived order",
                    std::to_string(kDefaultParallelCollections));
  command->usesGlobalFlags = true;
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 1); };
  command->run = [env, flags](const cli::Command& self) { return restoreCommand(env, *flags, self.args.front()); };
  return command;
}

}  // namespace kelvane::cmd
