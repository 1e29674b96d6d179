#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string_view>

#include "backup/dump.h"
#include "backup/verify.h"
#include "cli/command.h"
#include "cli/count_flag.h"
#include "cli/list_flag.h"
#include "cli/quiet_flag.h"
#include "cli/text_flag.h"
#include "cmd/commands.h"
#include "cmd/destination.h"
#include "cmd/inspect.h"
#include "cmd/metrics/recorded_run.h"
#include "cmd/open_archive.h"
#include "cmd/report/backup_report.h"
#include "cmd/root.h"
#include "console/interrupt.h"
#include "console/progress.h"
#include "console/terminal.h"
#include "mongo/connect.h"
#include "support/io/counting_sink.h"
#include "support/processors.h"
#include "support/text/counted.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"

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

constexpr const char* kBackupExamples =
    "# Write the archive into a directory\n"
    "kelvanectl backup --out /var/backups/kelvane\n"
    "\n"
    "# Stream it to another tool; the summary goes to stderr\n"
    "kelvanectl backup --out - | age -r \"$RECIPIENT\" > control.tar.gz.age\n"
    "\n"
    "# Leave collections out; the manifest records which\n"
    "kelvanectl backup --exclude audit_log,metrics --out /var/backups/kelvane";

// The flags of backup as the parser left them.
struct BackupFlags {
  std::string out = ".";
  std::vector<std::string> exclude;
  bool allowNoKey = false;
  bool noSnapshot = false;
  unsigned threads = 0;  // 0 when not given: one per usable processor
  unsigned level = backup::kDefaultLevel;
  bool allowEmpty = false;
  bool singleStream = false;
  bool noProgress = false;
  bool quiet = false;
  bool json = false;
  std::string metricsFile;
};

constexpr std::string_view kNoKeyWarning =
    "no key recorded; nothing in this archive proves its ciphertext can ever be read";

// Each collection's documents and bytes read so far and its rate, as the
// dump reports them after every document.
class DumpProgress {
 public:
  explicit DumpProgress(console::Progress& progress) : progress_(progress) {}

  void document(std::string_view name, std::int64_t documents, std::int64_t bytes) {
    if (name != name_) {
      name_ = name;
      start_ = std::chrono::steady_clock::now();
    }
    progress_.update([&] {
      return fmt::format("backup {}: {} documents, {}, {}", escapeControls(name), documents, humanBytes(bytes),
                         console::byteRate(static_cast<double>(bytes) / console::secondsSince(start_)));
    });
  }

 private:
  console::Progress& progress_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// A name that is empty (a stray comma, "--exclude ,") is a slip, never a
// collection, and refused before anything is read; a repeated one is recorded
// once, in its first place.
Result<std::vector<std::string>> exclusionList(const std::vector<std::string>& given) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (const std::string& name : given) {
    if (name.empty()) {
      return fail("--exclude holds an empty name; a comma with nothing on one side of it names no collection");
    }
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

// With --out - the archive has standard output, so a JSON document goes to
// standard error, as the only thing written there.
bool jsonOnStderr(const BackupFlags& flags) { return flags.json && flags.out == "-"; }

// What backup checks before it contacts anything: the settings, the
// collections to leave out and the destination named. The database goes into
// the summary as soon as it is known.
struct BackupInputs {
  GlobalOptions globals;
  std::vector<std::string> exclude;
};

Result<BackupInputs> backupInputs(const cli::CommandEnv& env, const BackupFlags& flags, BackupSummary& summary) {
  Result<GlobalOptions> globals = resolveGlobals(env.globals);
  if (!globals) return fail(globals.error());
  summary.database = globals->database;
  Result<std::vector<std::string>> exclude = exclusionList(flags.exclude);
  if (!exclude) return fail(exclude.error());
  if (flags.out == "-" && !env.console.outWasOpen) return fail("standard output is not open");
  if (Status out = checkOut(flags.out, console::isTerminal(STDOUT_FILENO), placeOptions(env.console.err)); !out)
    return fail(out.error());
  // The key, like every flag, is judged before the server or the destination
  // is: a mistake of the run's own is reported as itself.
  if (const auto fingerprint = backup::dumpFingerprint(globals->keyHex, flags.allowNoKey); !fingerprint) {
    return fail(fingerprint.error());
  }
  return BackupInputs{.globals = *std::move(globals), .exclude = *std::move(exclude)};
}

// Standard error is for people when it holds neither the document nor a quiet run.
bool drawsProgress(const BackupFlags& flags) {
  return console::progressWanted(flags.noProgress || flags.quiet || jsonOnStderr(flags));
}

using WarningSink = std::function<void(std::string_view)>;

// Every warning goes into the document, and to standard error unless the
// document has that to itself or, for a warning of no risk the operator
// chose, the run is quiet.
WarningSink backupWarnings(const cli::CommandEnv& env, const BackupFlags& flags, BackupSummary& summary,
                           console::Progress& progress, bool chosenRisk) {
  const bool printed = !jsonOnStderr(flags) && (chosenRisk || !flags.quiet);
  return [&summary, printed, print = console::warningPrinter(env.console.err, progress)](std::string_view text) {
    summary.warnings.emplace_back(text);
    if (printed) print(text);
  };
}

// Before anything is written, the key is tried on the database's own
// ciphertext (verify's live probe): the fingerprint an archive records must
// be of a key that opens its data, or a recovery goes looking for the wrong
// key. A database that stores no ciphertext yet proves nothing either way,
// and a collection left out is none of the archive's data.
Status proveKey(mongoc_client_t* client, const GlobalOptions& globals, const std::vector<std::string>& exclude,
                const WarningSink& warn) {
  if (globals.keyHex.empty()) return {};
  Result<std::vector<backup::ProbedCollection>> probes =
      backup::probeCiphertext(client, globals.database, globals.keyHex, console::stopRequested);
  if (!probes) return fail(probes.error());
  std::erase_if(*probes, [&](const backup::ProbedCollection& probe) {
    return std::ranges::find(exclude, probe.name) != exclude.end();
  });
  return backup::judgeBackupKey(*probes, globals.database, warn);
}

// The dump itself, into the destination, its progress drawn as it goes.
// `written` counts the archive's bytes.
Result<backup::Manifest> writeArchive(const cli::CommandEnv& env, const BackupFlags& flags, const BackupInputs& inputs,
                                      mongoc_client_t* client, const BackupDestination& destination,
                                      console::Progress& progress, const WarningSink& warn, CountingSink& written) {
  DumpProgress dumpProgress(progress);
  backup::DumpWatch watch;
  watch.stopRequested = console::stopRequested;
  if (progress.enabled()) {
    watch.onProgress = [&dumpProgress](std::string_view name, std::int64_t documents, std::int64_t bytes) {
      dumpProgress.document(name, documents, bytes);
    };
  }
  Result<backup::Manifest> manifest = backup::dump({.client = client,
                                                    .database = inputs.globals.database,
                                                    .exclude = inputs.exclude,
                                                    .keyHex = inputs.globals.keyHex,
                                                    .allowNoKey = flags.allowNoKey,
                                                    .snapshot = !flags.noSnapshot,
                                                    .allowEmpty = flags.allowEmpty,
                                                    .toolVersion = env.version,
                                                    .out = written,
                                                    .threads = flags.threads != 0 ? flags.threads : usableProcessors(),
                                                    .singleStream = flags.singleStream,
                                                    .level = static_cast<int>(flags.level),
                                                    .watch = watch,
                                                    .spillDirectory = destination.directory,
                                                    .onWarning = warn});
  progress.clear();
  return manifest;
}

// "wrote PATH: 2 collections, 1 view, 10 documents".
void printWritten(std::ostream& err, const std::string& label, const backup::Manifest& manifest) {
  const std::size_t views = manifest.views ? manifest.views->size() : 0;
  err << fmt::format("wrote {}: {}, {}{}\n", label,
                     counted(static_cast<std::int64_t>(manifest.collections->size()), "collection"),
                     views == 0 ? "" : counted(static_cast<std::int64_t>(views), "view") + ", ",
                     counted(archivedDocuments(manifest), "document"))
      << std::flush;
}

// After the summary line, which it qualifies: --allow-no-key chose this
// risk, so even a quiet run says it. The document lists it alone.
void warnKeyless(const BackupFlags& flags, BackupSummary& summary, const WarningSink& warnRiskTaken) {
  if (flags.json) {
    summary.warnings.emplace_back(kNoKeyWarning);
  } else {
    warnRiskTaken(kNoKeyWarning);
  }
}

Status runBackup(const cli::CommandEnv& env, const BackupFlags& flags, BackupSummary& summary) {
  const Result<BackupInputs> inputs = backupInputs(env, flags, summary);
  if (!inputs) return fail(inputs.error());
  console::Progress progress(env.console.err, drawsProgress(flags));
  const WarningSink warn = backupWarnings(env, flags, summary, progress, false);
  const WarningSink warnRiskTaken = backupWarnings(env, flags, summary, progress, true);
  if (!inputs->globals.keyWarning.empty()) warnRiskTaken(inputs->globals.keyWarning);
  // Declared before the destination, so destroyed after it: an archive that
  // was not committed is cleaned up before the client disconnects.
  const Result<mongo::ClientPtr> client =
      mongo::connect(inputs->globals.mongoUri, connectWatch(env, flags.quiet || jsonOnStderr(flags)));
  if (!client) return fail(client.error());
  if (Status proved = proveKey(client->get(), inputs->globals, inputs->exclude, warn); !proved) return proved;
  const Result<BackupDestination> destination =
      backupDestination(flags.out, inputs->globals.database, placeOptions(env.console.err));
  if (!destination) return fail(destination.error());
  summary.streamed = flags.out == "-";
  summary.archive = summary.streamed ? std::string() : destination->label;

  CountingSink written(destination->dest->out());
  Result<backup::Manifest> manifest =
      writeArchive(env, flags, *inputs, client->get(), *destination, progress, warn, written);
  if (!manifest) return fail(manifest.error());
  // An interrupted backup leaves no archive, however far it got.
  if (console::stopRequested()) return fail(kErrInterrupted);
  if (Status committed = destination->dest->commit(); !committed) return committed;
  summary.size = written.count();
  summary.manifest = *std::move(manifest);
  if (!flags.quiet && !flags.json) printWritten(env.console.err, destination->label, *summary.manifest);
  if (!summary.manifest->keyFingerprint) warnKeyless(flags, summary, warnRiskTaken);
  return {};
}

// The document, on the stream it belongs to; with --out - it stands for the
// error line too.
Status reportBackup(const cli::CommandEnv& env, const BackupFlags& flags, const BackupSummary& summary, Status status,
                    std::chrono::duration<double> took) {
  writeJson(jsonOnStderr(flags) ? env.console.err : env.console.out, backupJson(summary, status, took.count()));
  if (!status && jsonOnStderr(flags)) return fail(Error(kErrReported).detail(status.error().text()));
  return status;
}

// With --json every run ends in one document, a failed one too.
Status reportedBackup(const cli::CommandEnv& env, const BackupFlags& flags, MetricsRun& metrics) {
  const auto start = std::chrono::steady_clock::now();
  BackupSummary summary;
  Status status = runBackup(env, flags, summary);
  if (status) {
    metrics.archiveBytes = summary.size;
    metrics.documents = static_cast<std::uint64_t>(archivedDocuments(*summary.manifest));
  }
  if (!flags.json) return status;
  return reportBackup(env, flags, summary, std::move(status), std::chrono::steady_clock::now() - start);
}

// The database label is the one the settings name, known whether or not the
// run gets as far as reading it.
Status backupCommand(const cli::CommandEnv& env, const BackupFlags& flags) {
  const Result<GlobalOptions> globals = resolveGlobals(env.globals);
  return recordedRun(env.console.err, flags.metricsFile,
                     {.command = "backup", .database = globals ? globals->database : ""},
                     [&](MetricsRun& metrics) { return reportedBackup(env, flags, metrics); });
}

}  // namespace

std::unique_ptr<cli::Command> newBackupCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "backup", "Write an archive of the database", kBackupLong);
  command->examples = kBackupExamples;
  command->flagCandidates["--out"] = {.words = {"-"}, .directories = true, .fileSuffix = {}};
  auto flags = std::make_shared<BackupFlags>();
  CLI::App& app = *command->app;
  cli::addTextFlag(app, "--out", "DIR", flags->out,
                   "directory, or s3://BUCKET/PREFIX/, to write the archive into, or - for stdout")
      ->default_str(flags->out);
  cli::addListFlag(app, "--exclude", flags->exclude,
                   "collections to leave out, comma separated (recorded in the manifest)");
  app.add_flag("--allow-no-key", flags->allowNoKey,
               "back up without KEY_ENCRYPTION_KEY set; only for a deployment storing no encrypted data");
  app.add_flag("--no-snapshot", flags->noSnapshot,
               "read each collection as it stands when its turn comes, even where the server could read them all "
               "at one moment");
  console::addNoProgressFlag(app, flags->noProgress);
  cli::addQuietFlag(app, flags->quiet);
  app.add_flag("--json", flags->json,
               "print what was written as one JSON document on standard output (standard error with --out -)");
  cli::addCountFlag(app, "--threads", flags->threads,
                    "threads that compress the archive, by default one per processor this process may use");
  app.add_option("--level", flags->level,
                 "compression level, 1 (fastest) to 9 (smallest), as gzip takes it: zlib's level N for the single "
                 "stream, libdeflate's level N for blocks")
      ->type_name("N")
      ->default_str("6")
      ->check(CLI::Validator(
          [](std::string& value) {
            const Result<unsigned> level = cli::parseCount(value);
            if (level && *level <= static_cast<unsigned>(backup::kMaxLevel)) return std::string();
            return fmt::format("{} is not a level from {} to {}", quote(value), backup::kMinLevel, backup::kMaxLevel);
          },
          "", "--level"));
  app.add_flag("--single-stream", flags->singleStream,
               "write one zlib stream, as --threads 1 does: a little smaller, but read only from its start");
  app.add_flag("--allow-empty", flags->allowEmpty,
               "write an archive even when the database holds no collections, or --exclude leaves none; either "
               "usually means a mistake");
  addMetricsFileFlag(app, flags->metricsFile);
  command->usesGlobalFlags = true;
  command->checkArgs = cli::noArgs;
  command->run = [env, flags](const cli::Command&) { return backupCommand(env, *flags); };
  // The parser may have stopped before it read --json; the root read it off the command line.
  command->reportUsageError = [env, flags](const Error& error) {
    BackupFlags asked = *flags;
    asked.json = true;
    return reportBackup(env, asked, {}, fail(error), std::chrono::duration<double>::zero());
  };
  return command;
}

}  // namespace kelvane::cmd
