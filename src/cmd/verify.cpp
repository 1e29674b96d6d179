/*
 * Registers the verify command and runs it, either on one archive or on several. The parser fills
 * a shared flags object, which the command's run handler reads to choose a path. One archive is
 * opened, judged against the key from the environment, optionally probed against a live database,
 * and reported in full. Several are each checked without a database and sorted by age, after which
 * the newest that could be judged is judged again with the database, and a table or one JSON
 * document covers them all. On both paths standard output takes the report, standard error takes
 * notes and warnings, and the returned status carries the verdict.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backup/archive_name.h"
#include "backup/archive_reader.h"
#include "backup/verify.h"
#include "cli/command.h"
#include "cli/quiet_flag.h"
#include "cmd/archive_place.h"
#include "cmd/commands.h"
#include "cmd/metrics/recorded_run.h"
#include "cmd/open_archive.h"
#include "cmd/report/verify_findings.h"
#include "cmd/report/verify_report.h"
#include "console/interrupt.h"
#include "console/progress.h"
#include "mongo/connect.h"
#include "support/text/columns.h"
#include "support/text/quote.h"
#include "support/text/utc_text.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kVerifyLong =
    "verify checks that an archive is intact and that the\n"
    "KEY_ENCRYPTION_KEY in this environment matches the one it was made\n"
    "with.\n"
    "\n"
    "Given --mongo-uri it goes further and opens a real ciphertext value\n"
    "from that database. A fingerprint proves two archives agree about a\n"
    "key; only the probe proves the key you hold reads the data.\n"
    "\n"
    "Exit status is non-zero when anything is wrong, so this is the command\n"
    "to put on a schedule.";

constexpr const char* kVerifyLongAfter =
    "Given several archives, or --all DIR for every archive in DIR (of\n"
    "--source-db NAME alone when given), verify checks each in turn, oldest\n"
    "first, each on all cores, runs the live probe once, with the newest,\n"
    "and prints a table of the verdicts; it exits 1 if any fails.";

constexpr const char* kVerifyExamples =
    "# Check the archive and the KEY_ENCRYPTION_KEY of this environment\n"
    "kelvanectl verify kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# Also decrypt a value from the live database\n"
    "kelvanectl verify --mongo-uri \"$MONGO_URI\" kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# From cron: alert when any archive kept does not verify, one verdict each\n"
    "kelvanectl verify --quiet --all /var/backups/kelvane || alert \"kelvane backup does not verify\"";

// The flags of verify as the parser left them.
struct VerifyFlags {
  // Narrows the search for archives to those made from this database; empty when the flag is not
  // given.
  std::string sourceDb;
  bool all = false;
  bool json = false;
  bool allowNoKey = false;
  bool noProgress = false;
  // Silences progress and notes on both paths. With one archive it also drops the text report of a
  // pass, while the table for several archives is printed regardless.
  bool quiet = false;
  std::string metricsFile;
};

// The database the live probe reads, when one is configured: no client
// when none is, which the report says.
struct ProbeTarget {
  // Null means no probe. Callers test this pointer rather than the name below, which is filled in
  // only together with it.
  mongo::ClientPtr client;
  std::string database;
};

// A connection string without a database still asks for the probe: the
// archive's own database is the one it was made from.
Result<ProbeTarget> probeTarget(const cli::CommandEnv& env, const VerifyFlags& flags, const std::string& archived) {
  // The archive's database goes in as the fallback name. With a connection string that names no
  // database, no --db and no MONGO_DB, an archive made from "control" makes the probe read
  // "control", and databaseFromFallback triggers the note further down.
  const Result<GlobalOptions> globals = resolveGlobals(env.globals, archived);
  // A connection string given but unusable is a mistake to fix, not a
  // database left out.
  if (!globals && globals.error().is(mongo::kErrUnusableUri)) return fail(globals.error());
  // Any other failure to resolve the settings counts as no database configured: the run goes on
  // with an empty target, and the note gives the reason.
  if (!globals) {
    if (!flags.quiet) {
      env.console.err << fmt::format("note: {}, so this checks the archive and the key only\n", globals.error().text());
    }
    return ProbeTarget{};
  }
  if (globals->databaseFromFallback && !flags.quiet) {
    env.console.err << fmt::format(
        "note: no database name given, so the live probe reads {}, the database this archive was made from\n",
        quote(globals->database));
  }
  // Once a database is configured, failing to reach it fails the run. Falling back to an empty
  // target here would let a check pass without the probe that was asked for.
  Result<mongo::ClientPtr> connected = mongo::connect(globals->mongoUri, connectWatch(env, flags.quiet));
  if (!connected) return fail(connected.error());
  return ProbeTarget{.client = *std::move(connected), .database = globals->database};
}

// The report, as text or as the document; the verdict is the status.
Status printVerdict(const cli::CommandEnv& env, const VerifyFlags& flags, const std::string& archivePath,
                    const backup::Manifest& manifest, const backup::VerifyReport& report, const ProbeTarget& target,
                    bool searched) {
  // Tested before quiet, so --json prints its document for a pass as well as for a failure.
  if (flags.json) {
    writeJson(env.console.out, verifyJson(archivePath, manifest, report, searched));
  } else if (!flags.quiet || !report.passed()) {
    // Quiet, a pass is told by the status alone; a failure still shows why.
    printKeyFindings(env.console.out, report);
    printProbeFinding(
        env.console.out, report, searched,
        {.connected = target.client != nullptr, .database = target.database, .archiveDatabase = manifest.mongodb});
    env.console.out << (report.passed() ? "\nThis archive will restore.\n" : "\n");
    for (const std::string& problem : report.problems) {
      env.console.out << "problem: " << escapeControls(problem) << "\n";
    }
  }
  if (report.passed()) return {};
  // The text stays short because the problems themselves have already gone to standard output, in
  // the report or in the document.
  return fail("verification failed");
}

// The archive is opened first, so that an unusable one is reported even when
// nothing else is configured. Declared in this order, the client is
// disconnected before the archive is closed.
Status runVerify(const cli::CommandEnv& env, const VerifyFlags& flags, const std::string& archivePath,
                 MetricsRun& metrics) {
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  // Until this succeeds there is no resolved archive, so the JSON for a failure here names the
  // argument as typed; later documents use what the resolved archive reports.
  const Result<ArchiveArgument> chosen = chooseArchive(env, archivePath, flags.sourceDb, flags.quiet);
  if (!chosen) {
    if (flags.json) writeJson(env.console.out, unreadableArchiveJson(archivePath, chosen.error()));
    return fail(chosen.error());
  }
  Result<backup::ArchiveReader> archive = openArchive(*chosen, ArchiveReads::kOnce, progress);
  if (!archive) {
    // An archive that fails its checks is a finding like any other for a
    // reader of the document; the error line and the status stay as they are.
    if (flags.json) writeJson(env.console.out, unreadableArchiveJson(chosen->reported(), archive.error()));
    return fail(archive.error());
  }
  const Result<KeyText> key = usableKeyFromEnv();
  if (!key) return fail(key.error());
  if (!key->warning.empty()) env.console.err << "warning: " << key->warning << "\n";
  const Result<ProbeTarget> target = probeTarget(env, flags, archive->manifest().mongodb);
  if (!target) return fail(target.error());

  // A null client makes this a check of the archive and the key alone. An error returned here
  // means no verdict was reached; an archive found bad still yields a report, whose problems
  // printVerdict shows.
  const Result<backup::VerifyReport> report = backup::verify(*archive, key->hex, target->client.get(), target->database,
                                                             console::stopRequested, flags.allowNoKey);
  if (!report) return fail(report.error());
  if (report->keylessAccepted && !flags.quiet) {
    env.console.err << "note: neither the archive nor this environment names a key, which --allow-no-key accepts; "
                       "nothing here proves any ciphertext can be read\n";
  }
  // A connection alone is not enough to try a ciphertext, a key is needed too. With a client but
  // no key the report therefore says connected yet not searched, which keeps that case apart from
  // having no database.
  const bool searched = target->client != nullptr && !key->hex.empty();
  // Set before the verdict is returned, so that the count is filled in for an archive that fails
  // verification too.
  metrics.documents = static_cast<std::uint64_t>(archivedDocuments(archive->manifest()));
  return printVerdict(env, flags, chosen->reported(), archive->manifest(), *report, *target, searched);
}

// One archive of a run over several, as its check left it.
struct Checked {
  ArchiveArgument archive;
  std::optional<backup::ArchiveReader> reader{};  // closed once checked; the manifest stays
  // Set when the archive did not open, or when it opened but the check itself returned an error.
  // checkEach fills exactly one of this and the report, and verifyEachJson relies on that when it
  // dereferences this field.
  std::optional<Error> unreadable{};
  // Holds the offline check at first; for the newest archive probeNewest replaces it with the
  // result that includes the probe.
  std::optional<backup::VerifyReport> report{};
  bool probed = false;  // the newest, where a database is configured
  bool searched = false;

  bool passed() const { return !unreadable && report && report->passed(); }
  // When it was made: by its manifest, or for one that did not open, by
  // the time in its name.
  std::int64_t madeAt() const {
    if (reader) return reader->manifest().createdAt.seconds;
    const std::optional<backup::ArchiveName> name = backup::parseArchiveName(archive.fileName);
    // With neither a manifest nor a readable name the time is 0, the start of 1970, which sorts
    // such an archive ahead of those with a later date.
    return name ? name->time.time_since_epoch().count() : 0;
  }
  // Only the first problem, since the table has one cell for it; the text is empty when there is
  // none.
  std::string problem() const {
    if (unreadable) return unreadable->text();
    return report && !report->problems.empty() ? report->problems.front() : std::string();
  }
};

// The archives ARCHIVE... or --all DIR name.
Result<std::vector<ArchiveArgument>> archivesToVerify(const cli::CommandEnv& env, const VerifyFlags& flags,
                                                      const std::vector<std::string>& args) {
  // Without --all, the arguments keep the order typed, and one given twice is checked and counted
  // twice. One that cannot be resolved ends the run before any archive is checked.
  const backup::PlaceOptions places = placeOptions(env.console.err);
  std::vector<ArchiveArgument> archives;
  if (flags.all) {
    Result<std::unique_ptr<backup::Place>> opened = openDirArgument(args.front(), places);
    if (!opened) return fail(opened.error());
    // The place is shared because the same one is passed to archiveIn for each file found in the
    // directory.
    const std::shared_ptr<backup::Place> place = std::move(*opened);
    Result<std::vector<backup::ArchiveFile>> files = archivesToRead(*place, flags.sourceDb, AnyDatabase::kYes);
    if (!files) return fail(files.error());
    for (const backup::ArchiveFile& file : *files) archives.push_back(archiveIn(place, file));
    return archives;
  }
  for (const std::string& arg : args) {
    Result<ArchiveArgument> archive = resolveArchive(arg, flags.sourceDb, places);
    if (!archive) return fail(archive.error());
    archives.push_back(*std::move(archive));
  }
  return archives;
}

// Each archive checked in turn, each check on all cores, and judged against
// the key; in the order they were made, oldest first.
std::vector<Checked> checkEach(const cli::CommandEnv& env, const VerifyFlags& flags,
                               std::vector<ArchiveArgument> archives, const KeyText& key) {
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  std::vector<Checked> checked;
  for (ArchiveArgument& archive : archives) {
    Checked one{.archive = std::move(archive)};
    Result<backup::ArchiveReader> reader = openArchive(one.archive, ArchiveReads::kOnce, progress);
    if (reader) {
      (void)reader->close();  // checked; what verify reads is the manifest
      // No client and no database name: the probe is left to probeNewest, which can pick its
      // archive only after all have been opened and sorted.
      Result<backup::VerifyReport> report =
          backup::verify(*reader, key.hex, nullptr, {}, console::stopRequested, flags.allowNoKey);
      if (report) {
        one.report = *std::move(report);
      } else {
        // Recorded against this archive instead of returned, so that one failed check does not
        // keep the rest from being checked.
        one.unreadable = report.error();
      }
      // Kept even when the check failed, as madeAt and the document count still read its manifest.
      one.reader = *std::move(reader);
    } else {
      one.unreadable = reader.error();
    }
    checked.push_back(std::move(one));
    // Leaves the list short. runVerifyEach tests for the stop as soon as this returns and gives
    // up, so a partial list is never reported as a whole one.
    if (console::stopRequested()) break;
  }
  // Sorting waits until here because the manifest's time is known only once an archive is open.
  // Archives with equal times keep the order they came in.
  std::ranges::stable_sort(checked, {}, [](const Checked& one) { return one.madeAt(); });
  return checked;
}

// The live probe, once, with the newest archive that opened.
Status probeNewest(const cli::CommandEnv& env, const VerifyFlags& flags, std::vector<Checked>& checked,
                   const KeyText& key, ProbeTarget& target) {
  // Relies on the ascending order checkEach leaves, so the first match from the back is the
  // newest. With archives from January, February and March of which March did not open, February
  // is the one probed.
  const auto newest = std::ranges::find_if(checked.rbegin(), checked.rend(), [](const Checked& one) {
    return one.reader.has_value() && one.report.has_value();
  });
  if (newest == checked.rend()) return {};
  Result<ProbeTarget> found = probeTarget(env, flags, newest->reader->manifest().mongodb);
  if (!found) return fail(found.error());
  // Handed back to the caller because printVerdicts names the database after the probe is done.
  target = *std::move(found);
  if (target.client == nullptr) return {};
  Result<backup::VerifyReport> report = backup::verify(*newest->reader, key.hex, target.client.get(), target.database,
                                                       console::stopRequested, flags.allowNoKey);
  if (!report) return fail(report.error());
  // Replaces the offline report, so that a problem found by the probe turns this archive's
  // verdict, and with it the whole run, into a failure.
  newest->report = *std::move(report);
  newest->probed = true;
  newest->searched = !key.hex.empty();
  return {};
}

// One document for the run: a row for each archive, in the sorted order, and an overall "passed"
// that a single failing row makes false.
Json verifyEachJson(const std::vector<Checked>& checked) {
  Json out = newJsonDocument();
  out["archives"] = Json::array();
  bool passed = true;
  for (const Checked& one : checked) {
    Json row = one.reader && one.report
                   ? verifyJson(one.archive.reported(), one.reader->manifest(), *one.report, one.searched)
                   : unreadableArchiveJson(one.archive.reported(), *one.unreadable);
    // Each row is built as a document in its own right; inside the array it is only a part of the
    // outer one, so its version field is removed.
    row.erase("schema_version");
    row["probed"] = one.probed;
    out["archives"].push_back(std::move(row));
    passed = passed && one.passed();
  }
  out["passed"] = passed;
  return out;
}

// Builds tab-separated rows for alignColumns to line up, then adds the probe's finding below the
// table for the archive that was probed, if there was one.
void printVerdicts(std::ostream& out, const std::vector<Checked>& checked, const ProbeTarget& target) {
  std::string table = "ARCHIVE\tCREATED (UTC)\tVERDICT\tPROBLEM\n";
  for (const Checked& one : checked) {
    // An archive that did not open shows "-", even where madeAt took a time from its name to sort
    // it: the column gives only times read from a manifest.
    const std::string created =
        one.reader ? utcText(std::chrono::sys_seconds(std::chrono::seconds(one.madeAt()))) : std::string("-");
    const std::string problem = escapeControls(one.problem());
    // The last tab is written only with a problem to follow it, so a row without one ends at its
    // verdict.
    table += fmt::format("{}\t{}\t{}{}{}\n", escapeControls(one.archive.name), created,
                         one.passed() ? "will restore" : "FAILS", problem.empty() ? "" : "\t", problem);
  }
  out << alignColumns(table);
  for (const Checked& one : checked) {
    if (!one.probed) continue;
    out << "\nProbed with " << escapeControls(one.archive.name) << ":\n";
    printProbeFinding(
        out, *one.report, one.searched,
        {.connected = true, .database = target.database, .archiveDatabase = one.reader->manifest().mongodb});
  }
}

// Several archives, or every archive of a directory: each checked as verify
// checks one, the probe once, with the newest; one verdict each, and exit 1
// when any fails.
Status runVerifyEach(const cli::CommandEnv& env, const VerifyFlags& flags, const std::vector<std::string>& args,
                     MetricsRun& metrics) {
  Result<std::vector<ArchiveArgument>> archives = archivesToVerify(env, flags, args);
  if (!archives) return fail(archives.error());
  const Result<KeyText> key = keyFromEnv();
  if (!key) return fail(key.error());
  if (!key->warning.empty()) env.console.err << "warning: " << key->warning << "\n";
  std::vector<Checked> checked = checkEach(env, flags, *std::move(archives), *key);
  // Comes before the probe and the report, since the list may lack archives that were never
  // reached.
  if (console::stopRequested()) return fail(kErrInterrupted);
  ProbeTarget target;
  // An error here, such as a database that cannot be reached, ends the run before the table or the
  // document is printed.
  if (Status probed = probeNewest(env, flags, checked, *key, target); !probed) return probed;
  std::uint64_t documents = 0;
  for (const Checked& one : checked) {
    // Counts every archive that opened, whatever its verdict. Two that opened with 1200 and 800
    // documents and a third that did not give 2000.
    if (one.reader) documents += static_cast<std::uint64_t>(archivedDocuments(one.reader->manifest()));
  }
  metrics.documents = documents;

  if (flags.json) {
    writeJson(env.console.out, verifyEachJson(checked));
  } else {
    printVerdicts(env.console.out, checked, target);
  }
  // Gathered after the probe, so an archive that passed offline but failed the probe is listed.
  // The error then reads, for one failure among three, "1 of 3 archives fail:" followed by its
  // name.
  std::vector<std::string> failed;
  for (const Checked& one : checked) {
    if (!one.passed()) failed.push_back(one.archive.name);
  }
  if (failed.empty()) {
    if (!flags.json) env.console.out << fmt::format("\nAll {} archives will restore.\n", checked.size());
    return {};
  }
  std::string names;
  for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + escapeControls(name);
  return fail(fmt::format("verification failed: {} of {} archives fail: {}", failed.size(), checked.size(), names));
}

}  // namespace

std::unique_ptr<cli::Command> newVerifyCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "verify ARCHIVE...", "Check an archive against the key in hand",
                                 withArchiveHelp(kVerifyLong, kVerifyLongAfter));
  command->examples = kVerifyExamples;
  command->argCandidates = cli::archiveFiles();
  // Shared because the parser writes into these fields after this function has returned, and the
  // two handlers below read them later still. A plain local would be gone by then.
  auto flags = std::make_shared<VerifyFlags>();
  command->app->add_flag("--json", flags->json, "print the findings and the verdict as one JSON document");
  command->app->add_flag("--allow-no-key", flags->allowNoKey,
                         "pass an archive that records no key when this environment names none either, as for a "
                         "deployment storing no encrypted data");
  console::addNoProgressFlag(*command->app, flags->noProgress);
  cli::addQuietFlag(*command->app, flags->quiet);
  addSourceDbFlag(*command->app, flags->sourceDb);
  command->app->add_flag("--all", flags->all,
                         "check every archive in DIR, the one argument, of --source-db NAME alone when given");
  addMetricsFileFlag(*command->app, flags->metricsFile);
  // runParsed consults this when --db is given: without it, and with no --db option of its own,
  // the command would be refused the flag that names the database to probe.
  command->usesGlobalFlags = true;
  command->checkArgs = [flags](const cli::Command& self) {
    if (flags->all) return cli::exactArgs(self, 1);
    // Wrapped in Status because a lambda without a declared return type needs every return to have
    // the same type.
    if (self.args.empty()) return Status(fail("requires at least 1 arg(s), received 0"));
    return Status();
  };
  // The environment is captured by copy, as the one passed in is a local variable of newRoot and
  // does not outlive that call.
  command->run = [env, flags](const cli::Command& self) {
    // There is a first argument to take, because runParsed calls checkArgs before run and both of
    // its branches refuse an empty list.
    const std::string& archive = self.args.front();
    return recordedRun(env.console.err, flags->metricsFile,
                       {.command = "verify", .database = archiveArgumentDatabase(archive)}, [&](MetricsRun& metrics) {
                         // --all takes the path for several archives even if the directory holds
                         // just one, so its output keeps the same shape however many there are.
                         if (!flags->all && self.args.size() == 1) return runVerify(env, *flags, archive, metrics);
                         return runVerifyEach(env, *flags, self.args, metrics);
                       });
  };
  return command;
}

}  // namespace kelvane::cmd
