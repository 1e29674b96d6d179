#include <fmt/format.h>

#include <memory>
#include <ostream>

#include "backup/archive_reader.h"
#include "backup/verify.h"
#include "cli/command.h"
#include "cli/quiet_flag.h"
#include "cmd/commands.h"
#include "cmd/metrics/recorded_run.h"
#include "cmd/open_archive.h"
#include "cmd/report/verify_findings.h"
#include "cmd/report/verify_report.h"
#include "console/interrupt.h"
#include "console/progress.h"
#include "mongo/connect.h"
#include "support/text/quote.h"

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

constexpr const char* kVerifyExamples =
    "# Check the archive and the KEY_ENCRYPTION_KEY of this environment\n"
    "kelvanectl verify kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# Also decrypt a value from the live database\n"
    "kelvanectl verify --mongo-uri \"$MONGO_URI\" kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# From cron: alert when the newest archive does not verify\n"
    "kelvanectl verify \"$(ls -t /var/backups/kelvane/*.tar.gz | head -1)\" || alert \"kelvane backup does not "
    "verify\"";

// The flags of verify as the parser left them.
struct VerifyFlags {
  bool json = false;
  bool allowNoKey = false;
  bool noProgress = false;
  bool quiet = false;
  std::string metricsFile;
};

// The database the live probe reads, when one is configured: no client
// when none is, which the report says.
struct ProbeTarget {
  mongo::ClientPtr client;
  std::string database;
};

// A connection string without a database still asks for the probe: the
// archive's own database is the one it was made from.
Result<ProbeTarget> probeTarget(const cli::CommandEnv& env, const VerifyFlags& flags, const std::string& archived) {
  const Result<GlobalOptions> globals = resolveGlobals(env.globals, archived);
  // A connection string given but unusable is a mistake to fix, not a
  // database left out.
  if (!globals && globals.error().is(mongo::kErrUnusableUri)) return fail(globals.error());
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
  Result<mongo::ClientPtr> connected = mongo::connect(globals->mongoUri, console::stopRequested);
  if (!connected) return fail(connected.error());
  return ProbeTarget{.client = *std::move(connected), .database = globals->database};
}

// The report, as text or as the document; the verdict is the status.
Status printVerdict(const cli::CommandEnv& env, const VerifyFlags& flags, const std::string& archivePath,
                    const backup::Manifest& manifest, const backup::VerifyReport& report, const ProbeTarget& target,
                    bool searched) {
  if (flags.json) {
    writeJson(env.console.out, verifyJson(archivePath, manifest, report, searched));
  } else {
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
  return fail("verification failed");
}

// The archive is opened first, so that an unusable one is reported even when
// nothing else is configured. Declared in this order, the client is
// disconnected before the archive is closed.
Status runVerify(const cli::CommandEnv& env, const VerifyFlags& flags, const std::string& archivePath,
                 MetricsRun& metrics) {
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  Result<backup::ArchiveReader> archive =
      openArchive(archivePath, ArchiveReads::kOnce, progress, placeOptions(env.console.err));
  if (!archive) {
    // An archive that fails its checks is a finding like any other for a
    // reader of the document; the error line and the status stay as they are.
    if (flags.json) writeJson(env.console.out, unreadableArchiveJson(archivePath, archive.error()));
    return fail(archive.error());
  }
  const Result<KeyText> key = usableKeyFromEnv();
  if (!key) return fail(key.error());
  if (!key->warning.empty()) env.console.err << "warning: " << key->warning << "\n";
  const Result<ProbeTarget> target = probeTarget(env, flags, archive->manifest().mongodb);
  if (!target) return fail(target.error());

  const Result<backup::VerifyReport> report = backup::verify(*archive, key->hex, target->client.get(), target->database,
                                                             console::stopRequested, flags.allowNoKey);
  if (!report) return fail(report.error());
  if (report->keylessAccepted && !flags.quiet) {
    env.console.err << "note: neither the archive nor this environment names a key, which --allow-no-key accepts; "
                       "nothing here proves any ciphertext can be read\n";
  }
  const bool searched = target->client != nullptr && !key->hex.empty();
  metrics.documents = static_cast<std::uint64_t>(archivedDocuments(archive->manifest()));
  return printVerdict(env, flags, archivePath, archive->manifest(), *report, *target, searched);
}

}  // namespace

std::unique_ptr<cli::Command> newVerifyCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "verify ARCHIVE", "Check an archive against the key in hand", kVerifyLong);
  command->examples = kVerifyExamples;
  command->argCandidates = cli::archiveFiles();
  auto flags = std::make_shared<VerifyFlags>();
  command->app->add_flag("--json", flags->json, "print the findings and the verdict as one JSON document");
  command->app->add_flag("--allow-no-key", flags->allowNoKey,
                         "pass an archive that records no key when this environment names none either, as for a "
                         "deployment storing no encrypted data");
  console::addNoProgressFlag(*command->app, flags->noProgress);
  cli::addQuietFlag(*command->app, flags->quiet);
  addMetricsFileFlag(*command->app, flags->metricsFile);
  command->usesGlobalFlags = true;
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 1); };
  command->run = [env, flags](const cli::Command& self) {
    const std::string& archive = self.args.front();
    return recordedRun(env.console.err, flags->metricsFile,
                       {.command = "verify", .database = archiveArgumentDatabase(archive)},
                       [&](MetricsRun& metrics) { return runVerify(env, *flags, archive, metrics); });
  };
  return command;
}

}  // namespace kelvane::cmd
