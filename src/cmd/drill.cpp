/*
 * Rehearses a restore by loading an archive into a scratch database and reporting whether it reads
 * back as archived. The command runs drillCommand inside recordedRun; drillCommand calls runDrill,
 * which checks the URI, the archive, the selection and the key before it connects, and then hands
 * the work to backup::drill. A DrillSummary is filled step by step and serves both the text report
 * and the JSON document. Two outcomes are kept apart: the Status of runDrill tells whether the
 * drill ran to its end, and report.passed() whether the archive proved good.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/drill.h"
#include "backup/restore.h"
#include "cli/command.h"
#include "cli/list_flag.h"
#include "cli/quiet_flag.h"
#include "cli/text_flag.h"
#include "cmd/commands.h"
#include "cmd/metrics/recorded_run.h"
#include "cmd/open_archive.h"
#include "cmd/report/drill_report.h"
#include "cmd/report/report_line.h"
#include "cmd/report/verify_findings.h"
#include "console/interrupt.h"
#include "console/progress.h"
#include "mongo/connect.h"
#include "mongo/handles.h"
#include "support/text/quote.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kDrillLong =
    "drill rehearses a restore: it restores the archive into a scratch\n"
    "database, reads every collection back and compares it with the\n"
    "archive, then drops the scratch database.\n"
    "\n"
    "A checksum proves the archive's bytes; only a restore proves they load.\n"
    "The drill claims a new database (--into, by default the archive's\n"
    "database name with _drill_, the UTC time and a random part; one that\n"
    "exists is refused) and restores into it, reads each collection back in\n"
    "natural order and compares its size and SHA-256 with the manifest,\n"
    "compares indexes and options with the archive, and opens a restored\n"
    "ciphertext value with KEY_ENCRYPTION_KEY. It reports how long the\n"
    "restore took, the time to recover. The scratch database is dropped\n"
    "however the drill ends, unless --keep is given; no other database is\n"
    "touched. A run that cannot drop it, or is ended by force, names it in\n"
    "its error line.\n"
    "\n"
    "With --include or --exclude, which select as restore's do, only the\n"
    "selected collections and views are restored and checked; the key is\n"
    "judged only when one of them can hold ciphertext, since only then does\n"
    "their restore need it.\n"
    "\n"
    "Exit status is zero only when everything matched.";

constexpr const char* kDrillExamples =
    "# Rehearse the restore of last night's archive on a staging server\n"
    "kelvanectl drill --mongo-uri \"$STAGING_URI\" kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# Keep what was restored, to look at it\n"
    "kelvanectl drill --into control_rehearsal --keep kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# Rehearse bringing back apps alone from the newest archive of a directory\n"
    "kelvanectl drill --include apps /var/backups/kelvane";

// The flags of drill as the parser left them.
struct DrillFlags {
  // Empty asks runDrill to make up a name from the archive's database name and the current time.
  std::string into;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string sourceDb;
  // Also decides whether a forced end has anything to announce: a database meant to stay gets no
  // left-behind note.
  bool keep = false;
  bool allowNoKey = false;
  bool json = false;
  bool noProgress = false;
  bool quiet = false;
  // Read by the run callback for recordedRun; the drill itself does not look at it.
  std::string metricsFile;
};

// Two decimals of a second, with no minutes: 75.5 seconds reads "75.50s".
std::string seconds(std::chrono::duration<double> time) { return fmt::format("{:.2f}s", time.count()); }

// The names a selection took, and of how many the archive holds.
void printSelection(std::ostream& out, const backup::DrillReport& report, const backup::Manifest& manifest) {
  // A full drill prints no such row, so its presence tells the reader that only part of the
  // archive was rehearsed.
  if (report.selection.whole()) return;
  std::vector<std::string> names;
  for (const backup::SelectedName& name : report.selection.names()) names.push_back(escapeControls(name.archived));
  // Collections and views are counted together, and a list the manifest does not have counts as
  // zero. Two names taken from nine collections and one view end in "(2 of 10)".
  const std::size_t archived = manifest.collections.value_or(std::vector<backup::CollectionEntry>{}).size() +
                               manifest.views.value_or(std::vector<std::string>{}).size();
  reportLine(out, "Selected", fmt::format("{} ({} of {})", fmt::join(names, ", "), names.size(), archived));
}

void printDrillFindings(std::ostream& out, const backup::DrillReport& report) {
  // A restore refused before its first write made nothing to keep or drop.
  const char* fate = !report.written ? "never written to" : report.kept ? "kept" : "dropped";
  reportLine(out, "Scratch", fmt::format("{}, {}", escapeControls(report.database), fate));
  // A failed restore ends the findings here. The rows below would mislead: all_of is true for an
  // empty list, so "as archived" could be printed for things never compared.
  if (!report.restored) {
    reportLine(out, "Restore", "FAILED after " + seconds(report.restoreTime));
    return;
  }
  // The cast drops the fraction of the rate, so 1234.9 is shown as 1234.
  reportLine(out, "Restore",
             fmt::format("{} documents in {}, {} documents per second", report.documents, seconds(report.restoreTime),
                         static_cast<std::int64_t>(report.documentsPerSecond())));
  const auto count = [&](auto matched) { return std::ranges::count_if(report.collections, matched); };
  // Views are left out of both counts, as this row is about contents read back. Four collections
  // and one view, with one collection's contents off, give "3 of 4".
  const auto collections = count([](const backup::DrilledCollection& c) { return !c.view; });
  const auto matched = count([](const backup::DrilledCollection& c) { return !c.view && c.contentMatched; });
  reportLine(out, "Read back", fmt::format("{} of {} collections as archived", matched, collections));
  for (const backup::DrilledCollection& check : report.collections) {
    if (check.asSet) {
      reportLine(out, "",
                 fmt::format("{} compared as a set of documents: the server keeps no natural order for it",
                             escapeControls(check.name)));
    }
  }
  // Unlike the counts above, these two also take in the views. A single mismatch turns the whole
  // row to DIFFER; the row does not say where it is.
  const bool indexes = std::ranges::all_of(report.collections, &backup::DrilledCollection::indexesMatched);
  const bool options = std::ranges::all_of(report.collections, &backup::DrilledCollection::optionsMatched);
  reportLine(out, "Indexes", indexes ? "as archived" : "DIFFER");
  reportLine(out, "Options", options ? "as archived" : "DIFFER");
}

void printDrillReport(std::ostream& out, const backup::DrillReport& report, const backup::Manifest& manifest) {
  // When no selected collection can hold ciphertext, the key was not judged. An empty set of
  // findings is then passed, and the Key row below is written here instead.
  if (report.keyNeeded) {
    printKeyFindings(out, report.verify);
  } else {
    // Nothing judged of the key: the integrity line alone.
    printKeyFindings(out, {});
    reportLine(out, "Key", "not needed: the selected collections hold no ciphertext");
  }
  printSelection(out, report, manifest);
  printDrillFindings(out, report);
  printProbeFinding(out, report.verify, report.probeSearched);
  // A pass ends with one sentence, worded by whether the whole archive or a selection was drilled;
  // otherwise the problems are listed one to a line.
  if (report.passed()) {
    out << (report.selection.whole() ? "\nThis archive restored, and read back as archived.\n"
                                     : "\nThe selection restored, and read back as archived.\n");
    return;
  }
  out << "\n";
  for (const std::string& problem : report.problems) out << "problem: " << escapeControls(problem) << "\n";
}

// The note and the document an end of the run by force gives while the
// scratch database is claimed: it is then left in place.
std::unique_ptr<console::LeftBehind> leftBehind(const DrillFlags& flags, DrillSummary summary) {
  // The summary came in by value, so marking it claimed changes this copy alone and leaves the
  // caller's findings as they are.
  summary.report.claimed = true;
  const Error left = Error(backup::kErrScratchLeft).detail(summary.report.database);
  std::string document;
  if (flags.json) {
    std::ostringstream json;
    // The document is written out to a string now, at the claim, so it is ready if the run is
    // ended by force. It therefore shows the findings as they stood at the claim, with an
    // interruption as the cause.
    writeJson(json, drillJson(summary, fail(Error(kErrInterrupted).withCause(left))));
    document = json.str();
  }
  return std::make_unique<console::LeftBehind>(escapeControls(left.text()), std::move(document));
}

// An error is the drill cut short; the findings are in `summary`.
Status runDrill(const cli::CommandEnv& env, const DrillFlags& flags, DrillSummary& summary) {
  // Comes first because it needs neither the archive nor the server: a missing URI is told before
  // a long archive is read.
  const Result<std::string> uri = resolveMongoUri(env.globals);
  if (!uri) return fail(uri.error());
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  const Result<ArchiveArgument> chosen = chooseArchive(env, summary.archive, flags.sourceDb, flags.quiet);
  if (!chosen) {
    // Set only for the two failures to find or open the archive, which lets the JSON document tell
    // them from later ones such as a missing key or a server that does not answer.
    summary.unreadable = chosen.error();
    return fail(chosen.error());
  }
  summary.archive = chosen->reported();
  // More than one pass is asked for, where diff asks for one: after the opening, backup::drill
  // goes back to the archive to restore from it.
  Result<backup::ArchiveReader> archive = openArchive(*chosen, ArchiveReads::kTwice, progress);
  if (!archive) {
    summary.unreadable = archive.error();
    return fail(archive.error());
  }
  // Kept in the summary because the reader ends with this function, while drillCommand still
  // builds the JSON document afterwards.
  summary.manifest = archive->manifest();
  // A selection that does not fit the archive is told before connecting.
  if (const Result<backup::Selection> selection = backup::Selection::of(archive->manifest(), summary.rules);
      !selection) {
    return fail(selection.error());
  }
  // Reading the archive can take long; a stop asked for meanwhile is honoured here, before the key
  // is looked at or a connection made.
  if (console::stopRequested()) return fail(kErrInterrupted);
  // The key is judged before the server is asked anything.
  const Result<KeyText> key = usableKeyFromEnv();
  if (!key) return fail(key.error());
  // A warning does not stop the drill. It goes to standard error, so a JSON document on standard
  // output stays whole.
  if (!key->warning.empty()) env.console.err << "warning: " << key->warning << "\n";
  const Result<mongo::ClientPoolPtr> pool = mongo::connectPool(*uri, connectWatch(env, flags.quiet));
  if (!pool) return fail(pool.error());
  // Declared after the pool, so it is destroyed first and the client goes back while its pool
  // still exists.
  const mongo::PooledClient client(pool->get());
  if (client.get() == nullptr) return fail("MongoDB did not answer: the client pool gave no client");

  // The options carry plain pointers to the client, the pool and the archive, and callbacks that
  // refer to locals here. These all outlive the call to backup::drill, and the options must not be
  // kept beyond it.
  backup::DrillOptions options;
  options.client = client.get();
  options.pool = pool->get();
  options.archive = &*archive;
  options.database = flags.into.empty()
                         ? backup::drillDatabaseName(archive->manifest().mongodb, std::chrono::system_clock::now())
                         : flags.into;
  // Must be set before the drill starts: leftBehind, called at the claim, takes the name from the
  // report.
  summary.report.database = options.database;
  options.keep = flags.keep;
  // The rules are passed on, not the selection worked out above, which served only as an early
  // check.
  options.selection = summary.rules;
  // May be empty, as usableKeyFromEnv lets an unset key through; allowNoKey goes with it for that
  // case.
  options.keyText = key->hex;
  options.allowNoKey = flags.allowNoKey;
  // The reminder about Redis is the restore command's, for a real restore:
  // a rehearsal does not give it.
  options.onWarning = console::warningPrinter(env.console.err, progress);
  options.stopRequested = console::stopRequested;
  options.onProgress = [&progress](std::string_view name, std::int64_t documents) {
    progress.update([&] { return fmt::format("drill {}: {} documents restored", escapeControls(name), documents); });
  };
  // Holds the note for a forced end. It lives outside the callback because the note must last from
  // the claim until the database is given up.
  std::unique_ptr<console::LeftBehind> left;
  // Called with true, it makes the note from a copy of the summary at that moment; called with
  // false, it destroys the note, so a forced end no longer reports a database that is not held.
  options.onClaim = [&](bool held) { left = held && !flags.keep ? leftBehind(flags, summary) : nullptr; };
  const Status drilled = backup::drill(options, summary.report);
  // Comes before the status is tested, so the progress line is gone from the terminal on failure
  // too, before an error or the report is printed.
  progress.clear();
  // This is a drill cut short, not one that found mismatches: those come back as success here and
  // are judged by report.passed(). On this path judged stays unset.
  if (!drilled) return drilled;
  summary.judged = true;
  // Quiet, a pass is told by the status alone; a failure still shows why.
  if (!flags.json && (!flags.quiet || !summary.report.passed())) {
    printDrillReport(env.console.out, summary.report, *summary.manifest);
  }
  return {};
}

// With --json every run ends in one document, one cut short too.
Status drillCommand(const cli::CommandEnv& env, const DrillFlags& flags, const std::string& archive,
                    MetricsRun& metrics) {
  DrillSummary summary;
  summary.archive = archive;
  summary.rules = {.include = flags.include, .exclude = flags.exclude};
  // Held back instead of returned at once, so that the JSON document is written for a failed run
  // as well.
  const Status status = runDrill(env, flags, summary);
  if (flags.json) writeJson(env.console.out, drillJson(summary, status));
  if (!status) return status;
  // The drill ran to its end but the archive did not prove good; this turns the verdict into a
  // failing status.
  if (!summary.report.passed()) return fail("drill failed");
  // Reached only by a drill that passed, so a failed one leaves these three figures as they came
  // in.
  metrics.documents = static_cast<std::uint64_t>(summary.report.documents);
  metrics.restoreSeconds = summary.report.restoreTime.count();
  metrics.documentsPerSecond = summary.report.documentsPerSecond();
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> newDrillCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command =
      cli::addCommand(root, "drill ARCHIVE", "Rehearse a restore into a scratch database", withArchiveHelp(kDrillLong));
  command->examples = kDrillExamples;
  command->argCandidates = cli::archiveFiles();
  // Shared with the run callback: the parser fills the fields after this function has returned,
  // and the callback reads them later.
  auto flags = std::make_shared<DrillFlags>();
  CLI::App& app = *command->app;
  cli::addTextFlag(app, "--into", "NAME", flags->into,
                   "scratch database to restore into; it must not exist (default: the archive's database name with "
                   "_drill_, the UTC time and a random part)");
  app.add_flag("--keep", flags->keep, "keep the scratch database instead of dropping it");
  cli::addListFlag(app, "--include", flags->include,
                   "rehearse only these collections and views: names or shell globs (*, ?, [...]) matched against "
                   "the whole name, comma-separated, repeatable",
                   "PATTERN");
  cli::addListFlag(app, "--exclude", flags->exclude,
                   "leave out these collections and views (names or globs, as --include takes them)", "PATTERN");
  app.add_flag("--allow-no-key", flags->allowNoKey,
               "pass an archive that records no key when this environment names none either, as for a deployment "
               "storing no encrypted data");
  app.add_flag("--json", flags->json, "print the findings and the verdict as one JSON document");
  console::addNoProgressFlag(app, flags->noProgress);
  cli::addQuietFlag(app, flags->quiet);
  addSourceDbFlag(app, flags->sourceDb);
  addMetricsFileFlag(app, flags->metricsFile);
  // The scratch database is named by --into, never by --db.
  command->usesGlobalFlags = true;
  command->usesDbFlag = false;
  // One argument exactly, which is what makes front() valid in run.
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 1); };
  command->run = [env, flags](const cli::Command& self) {
    const std::string& archive = self.args.front();
    // The database for the metrics is derived from the argument as typed, before a directory has
    // been resolved to one of its archives.
    return recordedRun(env.console.err, flags->metricsFile,
                       {.command = "drill", .database = archiveArgumentDatabase(archive)},
                       [&](MetricsRun& metrics) { return drillCommand(env, *flags, archive, metrics); });
  };
  return command;
}

}  // namespace kelvane::cmd
