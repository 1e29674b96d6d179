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
#include "cli/list_flag.h"
#include "cli/quiet_flag.h"
#include "cli/text_flag.h"
#include "cmd/commands.h"
#include "cmd/open_archive.h"
#include "cmd/report/restore_report.h"
#include "console/confirm.h"
#include "console/interrupt.h"
#include "console/progress.h"
#include "mongo/connect.h"
#include "mongo/server_label.h"
#include "support/text/columns.h"
#include "support/text/counted.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kRestoreLong =
    "restore loads an archive into a MongoDB database.\n"
    "\n"
    "The target is expected to be empty. A database that already holds data\n"
    "is refused unless --force is given, which drops each collection in the\n"
    "archive before loading it. With --include or --exclude only the selected\n"
    "collections are checked, dropped and loaded, and every other collection\n"
    "of the target is left as it is; --rename restores one under another\n"
    "name, beside the live one. There are no merge semantics: merging two\n"
    "control planes reconciles nothing, and upserting would resurrect\n"
    "revoked keys and deleted users.\n"
    "\n"
    "--dry-run runs the restore's checks, with the same refusals and exit\n"
    "status, then reads the target and writes nothing to it. It prints, for\n"
    "each name the restore writes, whether it would be created, dropped and\n"
    "reloaded, or refused without --force; what the archive holds for it;\n"
    "and, where the target holds it already, whether its content is identical\n"
    "to the archive and how many of its documents the restore would lose\n"
    "(their _id is not in the archive) or put back as archived (changed\n"
    "since). The target's other collections are listed as untouched. It exits\n"
    "0 when the restore would go ahead, 1 when it would be refused.\n"
    "\n"
    "Restore does not touch Redis. Sessions are all it holds, so everyone\n"
    "signs in again.";

constexpr const char* kRestoreExamples =
    "# Load an archive into an empty database\n"
    "kelvanectl restore --db control kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# See what replacing the database would drop and lose; without --dry-run, replace it where no terminal can ask\n"
    "kelvanectl restore --db control --force --confirm-db control --dry-run "
    "kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# Yesterday's apps beside today's, to compare and copy back by hand\n"
    "kelvanectl restore --db control --include apps --rename apps=apps_restored "
    "kelvane-backup-control-20261231T020000Z.tar.gz";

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
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> renames;
  std::string sourceDb;
  bool ignoreKeyMismatch = false;
  bool noProgress = false;
  unsigned parallel = kDefaultParallel;
  unsigned parallelCollections = kDefaultParallelCollections;
  bool dryRun = false;
  bool quiet = false;
  bool json = false;
};

bool completed(const backup::RestoredCollection& collection) {
  return collection.state == backup::RestoreState::kCompleted;
}

// A collection by its name in the target, and the archived name it holds
// when it was restored under another.
std::string shownName(const backup::RestoredCollection& collection) {
  if (collection.archivedAs.empty()) return escapeControls(collection.name);
  return fmt::format("{} (archived as {})", escapeControls(collection.name), escapeControls(collection.archivedAs));
}

// The completed collections as an aligned table.
std::string resultTable(const std::vector<backup::RestoredCollection>& restored) {
  std::string cells = "COLLECTION\tDOCUMENTS\tINDEXES\n";
  for (const backup::RestoredCollection& collection : restored) {
    if (collection.view || !completed(collection)) continue;
    cells += fmt::format("{}\t{}\t{}\n", shownName(collection), collection.documents, collection.indexes);
  }
  return alignColumns(cells);
}

// The documents loaded so far per collection, as the restore reports its
// batches: for the progress line, and for the report after a failure.
// Batches may be reported from several threads.
class LoadTracker {
 public:
  LoadTracker(const backup::Manifest& manifest, const backup::Selection& selection, console::Progress& progress)
      : progress_(progress) {
    for (const backup::CollectionEntry& entry : manifest.collections.value_or(std::vector<backup::CollectionEntry>{})) {
      if (selection.find(entry.name) == nullptr) continue;
      totals_[selection.targetOf(entry.name)] = entry.documents;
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

// What a forced restore is about to drop, and on which server, for the
// operator to weigh before naming the database: a restore aimed at the
// wrong cluster is stopped here.
std::string consequenceOf(const std::string& target, const std::string& server,
                          const std::vector<std::string>& dropped) {
  const std::string where =
      server.empty() ? quote(target) : fmt::format("{} on {}", quote(target), escapeControls(server));
  if (dropped.empty()) return fmt::format("Nothing in {} is dropped: it holds none of the names restored.", where);
  std::vector<std::string> names;
  for (const std::string& name : dropped) names.push_back(escapeControls(name));
  return fmt::format("This drops {} from {} and reloads {} from the archive.", fmt::join(names, ", "), where,
                     dropped.size() == 1 ? "it" : "them");
}

// When standard input carried the archive, the operator can still be asked
// at the controlling terminal, as ssh and sudo ask for a password; only a
// process without one needs --confirm-db.
bool canAsk(bool stdinCarriedArchive) {
  if (!stdinCarriedArchive) return console::stdinIsTerminal();
  const std::ifstream tty("/dev/tty");
  return tty.is_open();
}

// --confirm-db, or its absence where nobody can be asked, decides before
// anything is connected to; only a question waits for what will be dropped.
bool confirmedUnasked(const RestoreFlags& flags, bool stdinCarriedArchive) {
  return !flags.confirmDb.empty() || !canAsk(stdinCarriedArchive);
}

Status confirm(const cli::CommandEnv& env, const RestoreFlags& flags, bool stdinCarriedArchive,
               const std::string& target, const std::string& consequence) {
  if (!stdinCarriedArchive || !flags.confirmDb.empty()) {
    // With --json standard output carries the document alone, and may well
    // be a file: the prompt is asked where the operator sees it.
    std::ostream& prompt = flags.json ? env.console.err : env.console.out;
    return console::confirmDestruction(env.console.in, prompt, canAsk(false), flags.confirmDb, target, consequence);
  }
  std::ifstream in("/dev/tty");
  std::ofstream out("/dev/tty");
  return console::confirmDestruction(in, out, in.is_open() && out.is_open(), flags.confirmDb, target, consequence);
}

// --include, --exclude and --rename as the restore takes them; a rename is
// FROM=TO, both sides named.
Result<backup::SelectionRules> selectionRules(const RestoreFlags& flags) {
  backup::SelectionRules rules{.include = flags.include, .exclude = flags.exclude};
  for (const std::string& rename : flags.renames) {
    const std::size_t equals = rename.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == rename.size()) {
      return fail(
          fmt::format("--rename {} is not FROM=TO: name the archived collection and its new name", quote(rename)));
    }
    rules.renames.emplace_back(rename.substr(0, equals), rename.substr(equals + 1));
  }
  return rules;
}

// A name of the plan as the table shows it, beside what the archive holds
// for it.
std::string archivedCells(const backup::PlannedName& name) {
  if (name.view) return "view\t-\t-";
  return fmt::format("{}\t{}\t{}", name.documents, humanBytes(name.bytes), name.indexes);
}

// What the target holds of a name now, and what the restore would do to it.
std::string targetCells(const backup::PlannedName& name) {
  if (!name.target) return "-\t-\t-\t-";
  const backup::TargetHolding& held = *name.target;
  if (held.view) return fmt::format("view\t{}\t-\t-", contentName(held.content));
  return fmt::format("{}\t{}\t{}\t{}", held.documents, contentName(held.content), held.documentsChanged,
                     held.documentsLost);
}

std::string actionText(backup::PlannedAction action) {
  switch (action) {
    case backup::PlannedAction::kCreate:
      return "create";
    case backup::PlannedAction::kDropAndReload:
      return "drop and reload";
    case backup::PlannedAction::kRefused:
      return "refused without --force";
  }
  return "";
}

// The plan as a table, each name the restore writes and then those it
// leaves, and what it comes to.
std::string planText(const RestorePlanSummary& run, bool goesAhead) {
  const backup::RestorePlan& plan = run.plan;
  std::string cells = "NAME\tACTION\tDOCUMENTS\tSIZE\tINDEXES\tIN TARGET\tCONTENT\tCHANGED\tLOST\n";
  std::map<backup::PlannedAction, std::int64_t> actions;
  for (const backup::PlannedName& name : plan.names) {
    ++actions[name.action];
    const std::string shown = name.archivedAs.empty() ? escapeControls(name.name)
                                                      : fmt::format("{} (archived as {})", escapeControls(name.name),
                                                                    escapeControls(name.archivedAs));
    cells += fmt::format("{}\t{}\t{}\t{}\n", shown, actionText(name.action), archivedCells(name), targetCells(name));
  }
  for (const backup::UntouchedName& name : plan.untouched) {
    cells += fmt::format("{}\tuntouched\t-\t-\t-\t{}\t-\t-\t-\n", escapeControls(name.name), name.view ? "view" : "-");
  }
  const std::string where = run.server.empty()
                                ? quote(run.restore.database)
                                : fmt::format("{} on {}", quote(run.restore.database), escapeControls(run.server));
  std::vector<std::string> parts;
  if (const auto n = actions[backup::PlannedAction::kCreate]; n > 0) parts.push_back(fmt::format("create {}", n));
  if (const auto n = actions[backup::PlannedAction::kDropAndReload]; n > 0) {
    parts.push_back(fmt::format("drop and reload {}", n));
  }
  if (const auto n = actions[backup::PlannedAction::kRefused]; n > 0) {
    parts.push_back(fmt::format("refuse {} without --force", n));
  }
  if (!plan.untouched.empty()) parts.push_back(fmt::format("leave {} untouched", plan.untouched.size()));
  std::string text =
      fmt::format("{}\ndry run, nothing written: the restore would {}; it would {} in {}\n", alignColumns(cells),
                  goesAhead ? "go ahead" : "be refused", fmt::join(parts, ", "), where);
  if (std::ranges::any_of(plan.names, [](const backup::PlannedName& name) { return name.target.has_value(); })) {
    text += fmt::format(
        "of what the target holds, it would lose {} that the archive does not hold, and put {} "
        "changed since back as archived\n",
        counted(plan.documentsLost(), "document"), counted(plan.documentsChanged(), "document"));
  }
  return text;
}

// In place of the restore, its plan: the checks, then the target read and
// nothing written, and nobody asked to confirm a drop that does not come.
Status dryRun(const cli::CommandEnv& env, const RestoreFlags& flags, const backup::RestoreOptions& options, bool asked,
              RestorePlanSummary& run, console::Progress& progress) {
  if (asked && !flags.quiet) {
    env.console.err << fmt::format("note: the restore would ask for {} to be typed before it dropped anything\n",
                                   quote(options.database))
                    << std::flush;
  }
  backup::RestoreOptions reading = options;
  reading.onProgress = [&progress](std::string_view name, std::int64_t documents) {
    progress.update(
        [&] { return fmt::format("dry run: read {} of {}", counted(documents, "document"), escapeControls(name)); });
  };
  const Status status = backup::planRestore(reading, run.plan);
  progress.clear();
  if (run.plan.made && !flags.json) env.console.out << planText(run, status.has_value()) << std::flush;
  return status;
}

Status runRestore(const cli::CommandEnv& env, const RestoreFlags& flags, const std::string& archivePath,
                  RestorePlanSummary& run) {
  RestoreSummary& summary = run.restore;
  run.force = flags.force;
  mallopt(M_MMAP_THRESHOLD, kMappedAllocation);
  summary.archive = archivePath;
  const Result<GlobalOptions> globals = resolveGlobals(env.globals);
  if (!globals) return fail(globals.error());
  summary.database = globals->database;
  if (Status allowed = backup::checkTargetName(globals->database); !allowed) return allowed;
  const Result<backup::SelectionRules> rules = selectionRules(flags);
  if (!rules) return fail(rules.error());
  if (!globals->keyWarning.empty()) {
    summary.warnings.push_back(globals->keyWarning);
    env.console.err << "warning: " << globals->keyWarning << "\n" << std::flush;
  }
  // Declared first, so destroyed last: the archive is closed after the
  // client has disconnected, on every way out.
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  const Result<ArchiveArgument> chosen = chooseArchive(env, archivePath, flags.sourceDb, flags.quiet);
  if (!chosen) return fail(chosen.error());
  summary.archive = chosen->reported();
  Result<backup::ArchiveReader> archive = openArchive(*chosen, ArchiveReads::kTwice, progress);
  if (!archive) return fail(archive.error());
  summary.manifest = archive->manifest();
  // A selection that does not fit the archive is told before connecting.
  const Result<backup::Selection> selection = backup::Selection::of(archive->manifest(), *rules);
  if (!selection) return fail(selection.error());
  const bool stdinCarriedArchive = archivePath == "-";
  if (flags.force && confirmedUnasked(flags, stdinCarriedArchive)) {
    if (Status confirmed = confirm(env, flags, stdinCarriedArchive, globals->database, ""); !confirmed) {
      return confirmed;
    }
  }
  if (console::stopRequested()) return fail(kErrInterrupted);
  // The workers' clients come from the pool; the restore's own steps run on
  // one more, held throughout and given back before the pool goes.
  const Result<mongo::ClientPoolPtr> pool = mongo::connectPool(globals->mongoUri, connectWatch(env, flags.quiet));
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
  options.selection = *rules;
  options.keyHex = globals->keyHex;
  options.ignoreKeyMismatch = flags.ignoreKeyMismatch;
  // A quiet run prints only the warnings of a risk the operator chose.
  options.onRiskTaken = [&summary, print = console::warningPrinter(env.console.err, progress)](std::string_view text) {
    summary.warnings.emplace_back(text);
    print(text);
  };
  options.onWarning = [&summary, quiet = flags.quiet,
                       print = console::warningPrinter(env.console.err, progress)](std::string_view text) {
    summary.warnings.emplace_back(text);
    if (!quiet) print(text);
  };
  options.onNote = [&progress, &env, quiet = flags.quiet](std::string_view text) {
    if (quiet) return;
    progress.clear();
    env.console.err << "note: " << text << "\n" << std::flush;
  };
  // --quiet keeps the reminder out of sight, not out of the document.
  options.onChecked = [&options] { options.onWarning(kRedisNotRestored); };
  options.stopRequested = console::stopRequested;
  run.server = mongo::serverLabel(globals->mongoUri);
  if (flags.dryRun) {
    return dryRun(env, flags, options, flags.force && !confirmedUnasked(flags, stdinCarriedArchive), run, progress);
  }
  if (flags.force && !confirmedUnasked(flags, stdinCarriedArchive)) {
    const Result<std::vector<std::string>> dropped = backup::namesToDrop(options);
    if (!dropped) return fail(dropped.error());
    const std::string consequence = consequenceOf(globals->database, run.server, *dropped);
    if (Status confirmed = confirm(env, flags, stdinCarriedArchive, globals->database, consequence); !confirmed) {
      return confirmed;
    }
  }
  if (console::stopRequested()) return fail(kErrInterrupted);
  LoadTracker tracker(archive->manifest(), *selection, progress);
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
  const std::string viewsText = views == 0 ? "" : " and " + counted(static_cast<std::int64_t>(views), "view");
  // A collection restored without an index it was archived with is partial,
  // and said to be so beside the count of those complete.
  std::vector<backup::RestoredCollection> incomplete;
  std::ranges::copy_if(restored, std::back_inserter(incomplete),
                       [](const backup::RestoredCollection& r) { return !completed(r); });
  const std::string unfinished = tracker.unfinished(incomplete);
  const std::size_t collections = restored.size() - views - incomplete.size();
  env.console.out << resultTable(restored)
                  << (unfinished.empty()
                          ? fmt::format("\nrestored {}{} into {}\n",
                                        counted(static_cast<std::int64_t>(restored.size() - views), "collection"),
                                        viewsText, globals->database)
                          : fmt::format("\nrestored {} of {}{} into {}{}\n", collections,
                                        counted(static_cast<std::int64_t>(restored.size() - views), "collection"),
                                        viewsText, globals->database, unfinished))
                  << std::flush;
  return {};
}

// With --json every run ends in one document on standard output, a failed
// one too; the error line still follows on standard error.
Status restoreCommand(const cli::CommandEnv& env, const RestoreFlags& flags, const std::string& archivePath) {
  const auto start = std::chrono::steady_clock::now();
  RestorePlanSummary run;
  Status status = runRestore(env, flags, archivePath, run);
  if (!flags.json) return status;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  writeJson(env.console.out,
            flags.dryRun ? restorePlanJson(run, status, took.count()) : restoreJson(run.restore, status, took.count()));
  return status;
}

}  // namespace

std::unique_ptr<cli::Command> newRestoreCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command =
      cli::addCommand(root, "restore ARCHIVE", "Load an archive into a database", withArchiveHelp(kRestoreLong));
  command->examples = kRestoreExamples;
  command->argCandidates = cli::archiveFiles();
  auto flags = std::make_shared<RestoreFlags>();
  CLI::App& app = *command->app;
  app.add_flag("--force", flags->force, "drop each collection the restore writes before loading it");
  cli::addTextFlag(app, "--confirm-db", "NAME", flags->confirmDb,
                   "name of the database being overwritten; required with --force when there is no terminal");
  cli::addListFlag(app, "--include", flags->include,
                   "restore only these collections and views: names or shell globs (*, ?, [...]) matched against "
                   "the whole name, comma-separated, repeatable; the target's other collections are left as they are",
                   "PATTERN");
  cli::addListFlag(app, "--exclude", flags->exclude,
                   "leave out these collections and views (names or globs, as --include takes them)", "PATTERN");
  cli::addListFlag(app, "--rename", flags->renames,
                   "restore a selected collection or view under another name; repeatable", "FROM=TO");
  console::addNoProgressFlag(app, flags->noProgress);
  cli::addQuietFlag(app, flags->quiet);
  addSourceDbFlag(app, flags->sourceDb);
  app.add_flag("--dry-run", flags->dryRun,
               "check as a restore checks, then read the target and print what the restore would create, drop and "
               "reload, or refuse, and what the target would lose; write nothing, and exit 1 when it would be "
               "refused");
  app.add_flag("--json", flags->json,
               "print what was restored, or how far a failed restore got (with --dry-run, the plan), as one JSON "
               "document");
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
  command->reportUsageError = [env](const Error& error) {
    Status status = fail(error);
    writeJson(env.console.out, restoreJson({}, status, 0));
    return status;
  };
  return command;
}

}  // namespace kelvane::cmd
