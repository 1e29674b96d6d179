/*
 * Compares two backup archives and reports how their contents, definitions and keys differ, as
 * text or as one JSON document. The registered command hands its two arguments to runDiff, which
 * has openSides resolve both names, then read both archives, and passes what was read to the
 * comparison. A DiffSummary collects names, manifests, status and result along the way; it holds
 * plain pointers into locals of runDiff, so those must outlive the rendering. The text renderers
 * need both manifests and the diff to be set, which holds only after a successful openSides.
 */
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "backup/archive_reader.h"
#include "backup/diff.h"
#include "cli/command.h"
#include "cli/quiet_flag.h"
#include "cmd/commands.h"
#include "cmd/open_archive.h"
#include "cmd/report/diff_report.h"
#include "cmd/report/json_document.h"
#include "cmd/report/report_line.h"
#include "cmd/root.h"
#include "console/progress.h"
#include "support/text/columns.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"
#include "support/text/utc_text.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kDiffLong =
    "diff compares two archives: the collections and views one holds and\n"
    "the other does not, those whose documents differ (in count, size or\n"
    "SHA-256), the indexes and options added, removed or changed, and the\n"
    "key each was made with. It contacts no database.\n"
    "\n"
    "Both archives are checked first, as inspect checks them: a damaged\n"
    "archive is an error, not a difference.\n"
    "\n"
    "Either of A and B may be a directory, which stands for its newest\n"
    "complete archive, by the time in the name, of the one database it holds\n"
    "archives of (of --source-db NAME when it holds several); the file chosen\n"
    "is named on standard error.\n"
    "\n"
    "Exit status is 0 when the two hold the same data (whenever each was\n"
    "made), 1 when they differ and 2 when they could not be compared, as\n"
    "diff(1) has it.";

constexpr const char* kDiffExamples =
    "# What changed between two nights\n"
    "kelvanectl diff kelvane-backup-control-20261230T020000Z.tar.gz kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# The same, as one JSON document\n"
    "kelvanectl diff --json kelvane-backup-control-20261230T020000Z.tar.gz "
    "kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# An older archive against the newest in the backup directory\n"
    "kelvanectl diff kelvane-backup-control-20261230T020000Z.tar.gz /var/backups/kelvane";

// Digests are told apart by their first digits; the JSON document has them
// whole.
constexpr std::size_t kShortDigest = 12;

// The flags of diff as the parser left them.
struct DiffFlags {
  // Empty counts as not given: openSides refuses a value here only when it is non-empty and
  // neither side is a directory.
  std::string sourceDb;
  bool json = false;
  bool noProgress = false;
  // Silences progress and is handed on to chooseArchive; the comparison itself is still printed.
  bool quiet = false;
};

// A missing time stays nullopt instead of becoming a word, so that sides can tell "neither has
// one" from "both have the same one".
std::optional<std::string> snapshotText(const std::optional<backup::ClusterTime>& at) {
  if (!at) return std::nullopt;
  return fmt::format("cluster time {}.{} ({})", at->t, at->i, utcLabel(at->t));
}

// "the same, X" when both sides say X, `neither` when both say nothing,
// else "A X, B Y" with `none` for a side that says nothing.
std::string sides(const std::optional<std::string>& a, const std::optional<std::string>& b, std::string_view none,
                  std::string_view neither) {
  // Two empty optionals compare equal, so this line covers both absent and both alike. With a =
  // "x", b empty and none = "none" the comparison fails and the line below gives "A x, B none".
  if (a == b) return a ? "the same, " + *a : std::string(neither);
  return fmt::format("A {}, B {}", a.value_or(std::string(none)), b.value_or(std::string(none)));
}

// Dereferences both manifest pointers unchecked; runDiff gets here only once both sides were read.
void renderHeader(std::ostream& out, const DiffSummary& summary) {
  const backup::Manifest& a = *summary.a.manifest;
  const backup::Manifest& b = *summary.b.manifest;
  reportLine(out, "A", fmt::format("{}, created {}", escapeControls(summary.a.archive), utcLabel(a.createdAt.seconds)));
  reportLine(out, "B", fmt::format("{}, created {}", escapeControls(summary.b.archive), utcLabel(b.createdAt.seconds)));
  const std::string databaseA = escapeControls(a.mongodb);
  const std::string databaseB = escapeControls(b.mongodb);
  reportLine(out, "Database", databaseA == databaseB ? databaseA : fmt::format("A {}, B {}", databaseA, databaseB));
  // An archive without a fingerprint yields nullopt, so one recorded key against none reads "A
  // <fingerprint>, B none recorded", while two archives without one share a single "none
  // recorded".
  const auto fingerprint = [](const backup::Manifest& manifest) -> std::optional<std::string> {
    if (!manifest.keyFingerprint) return std::nullopt;
    return escapeControls(*manifest.keyFingerprint);
  };
  reportLine(out, "Key", sides(fingerprint(a), fingerprint(b), "none recorded", "none recorded"));
  reportLine(out, "Snapshot",
             sides(snapshotText(a.snapshotTime), snapshotText(b.snapshotTime), "none",
                   "none - the collections were read one after another"));
}

// "5", or "5 -> 6" when the sides differ; "-" for a side that has none.
template <typename Show>
std::string cell(const std::optional<backup::CollectionEntry>& a, const std::optional<backup::CollectionEntry>& b,
                 Show show) {
  // The order of the tests matters: once both absences are ruled out, each of the next two lines
  // can dereference the other side. A value held by one side alone is shown without an arrow, and
  // the CHANGE column tells the reader why.
  if (!a && !b) return "-";
  if (!a) return show(*b);
  if (!b) return show(*a);
  const std::string before = show(*a);
  const std::string after = show(*b);
  // The rendered texts are compared, not the entries, so an arrow appears only where the reader
  // can see a difference. Two byte counts that humanBytes writes alike show as one size, even when
  // the row is listed for its digest.
  return before == after ? before : before + " -> " + after;
}

void renderContents(std::ostream& out, const backup::ArchiveDiff& diff) {
  // With no changed contents not even the table's heading is printed.
  if (diff.contents.empty()) return;
  std::string table = "CHANGE\tNAME\tKIND\tDOCUMENTS\tSIZE\tSHA-256\n";
  for (const backup::ContentChange& content : diff.contents) {
    const auto documents = [](const backup::CollectionEntry& entry) { return std::to_string(entry.documents); };
    const auto size = [](const backup::CollectionEntry& entry) { return humanBytes(entry.bytes); };
    const auto digest = [](const backup::CollectionEntry& entry) {
      // The cut comes before the escaping, so twelve characters of the digest itself are kept. A
      // shorter digest is taken whole, since substr stops at the end of the string.
      return escapeControls(entry.sha256.substr(0, kShortDigest));
    };
    table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", changeName(content.change), escapeControls(content.name),
                         content.view ? "view" : "collection", cell(content.a, content.b, documents),
                         cell(content.a, content.b, size), cell(content.a, content.b, digest));
  }
  out << "\n" << alignColumns(table);
}

// Needs summary.diff as well as both manifests; runDiff calls it only when a diff was made.
void renderDiff(std::ostream& out, const DiffSummary& summary) {
  const backup::ArchiveDiff& diff = *summary.diff;
  renderHeader(out, summary);
  renderContents(out, diff);
  if (!diff.definitions.empty()) out << "\n";
  for (const backup::DefinitionChange& change : diff.definitions) out << escapeControls(change.text) << "\n";
  // The same sameData() decides the status runDiff returns, so the closing sentence and the exit
  // status cannot disagree.
  out << (diff.sameData() ? "\nThe archives hold the same data.\n" : "\nThe archives differ.\n");
}

// Which archive a side stands for, a directory's newest named on standard
// error; an error names the side.
Result<ArchiveArgument> chooseSide(const cli::CommandEnv& env, const DiffFlags& flags, const std::string& argument) {
  // The flag is not judged against a single side here, because one side may be a file while the
  // other is a directory; openSides judges it once both are resolved.
  Result<ArchiveArgument> chosen =
      chooseArchive(env, argument, flags.sourceDb, flags.quiet, SourceDbElsewhere::kPassedOver);
  if (!chosen) return fail(chosen.error().context(escapeControls(argument)));
  return chosen;
}

// One side, checked as inspect checks it, read once; an error names it. The
// archive is closed once its contents are read: they are all the
// comparison needs.
Result<backup::ArchiveContents> openSide(const ArchiveArgument& side, console::Progress& progress) {
  Result<backup::ArchiveReader> reader = openArchive(side, ArchiveReads::kOnce, progress);
  if (!reader) return fail(reader.error().context(escapeControls(side.argument)));
  Result<backup::ArchiveContents> contents = backup::contentsOf(*reader);
  if (!contents) return fail(contents.error().context(escapeControls(side.argument)));
  return contents;
}

// Both sides, each resolved and then each opened, A first; the first that
// fails ends the run. --source-db is for a side that is a directory, and
// with neither one it is refused, as a command of one archive refuses it.
Status openSides(const cli::CommandEnv& env, const DiffFlags& flags, console::Progress& progress, DiffSummary& summary,
                 std::optional<backup::ArchiveContents>& contentsA, std::optional<backup::ArchiveContents>& contentsB) {
  // Standard input can be read through just once, so a second "-" would have nothing left to read.
  // This is told before either side is looked up.
  if (summary.a.archive == "-" && summary.b.archive == "-") {
    return fail("standard input can be only one of the two archives");
  }
  // Both names are resolved before either archive is opened, so a mistake in B is reported without
  // first waiting for all of A to be read.
  const Result<ArchiveArgument> a = chooseSide(env, flags, summary.a.archive);
  if (!a) return fail(a.error());
  const Result<ArchiveArgument> b = chooseSide(env, flags, summary.b.archive);
  if (!b) return fail(b.error());
  // An empty chosenFrom marks a side that was not picked from a directory. One directory is enough
  // to accept the flag: a file as A and a directory as B pass.
  if (!flags.sourceDb.empty() && a->chosenFrom.empty() && b->chosenFrom.empty()) {
    return fail(
        "--source-db picks the archive of a directory, and neither A nor B is one; pass a directory, or "
        "leave --source-db out");
  }
  // From here on the summary names the archives as resolved, not as typed. Setting this before the
  // opening means that a JSON document about a failed opening has these names too.
  summary.a.archive = a->reported();
  summary.b.archive = b->reported();
  Result<backup::ArchiveContents> sideA = openSide(*a, progress);
  if (!sideA) return fail(sideA.error());
  // Stored before B is opened, so that A's manifest is still there for the JSON document when B
  // fails.
  contentsA = std::move(*sideA);
  Result<backup::ArchiveContents> sideB = openSide(*b, progress);
  if (!sideB) return fail(sideB.error());
  contentsB = std::move(*sideB);
  return {};
}

Status runDiff(const cli::CommandEnv& env, const DiffFlags& flags, const std::string& a, const std::string& b) {
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  // These two and the diff below own what the summary points to. They must stay in this scope, and
  // must not be reassigned once their addresses are taken.
  std::optional<backup::ArchiveContents> contentsA;
  std::optional<backup::ArchiveContents> contentsB;
  DiffSummary summary{.a = {.archive = a}, .b = {.archive = b}};
  // A failure is kept in the summary instead of returned at once, because with --json it still has
  // to be written out as a document.
  summary.status = openSides(env, flags, progress, summary, contentsA, contentsB);
  // Tested one by one, not by the status: after a failure on B, A may be filled and B empty.
  if (contentsA) summary.a.manifest = &contentsA->manifest;
  if (contentsB) summary.b.manifest = &contentsB->manifest;
  std::optional<backup::ArchiveDiff> diff;
  if (summary.status) {
    // Success of openSides means both optionals are filled, which makes these dereferences valid.
    diff = backup::diffArchives(*contentsA, *contentsB);
    summary.diff = &*diff;
  }
  if (flags.json) {
    writeJson(env.console.out, diffJson(summary));
  } else if (diff) {
    renderDiff(env.console.out, summary);
  }
  env.console.out.flush();
  // Must come before the next line, since diff is empty whenever the status is a failure.
  if (!summary.status) return summary.status;
  // A difference travels as an error value, though the comparison itself succeeded; the report has
  // already been written by then.
  return diff->sameData() ? Status{} : fail(kErrArchivesDiffer);
}

}  // namespace

std::unique_ptr<cli::Command> newDiffCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "diff A B", "Compare two archives", kDiffLong);
  command->examples = kDiffExamples;
  command->argCandidates = cli::archiveFiles();
  // Keeps a comparison that could not be made apart from archives that differ, for which the help
  // promises status 1.
  command->failureStatus = 2;
  // The option parser writes into these fields after this function has returned, and run reads
  // them later. The copy of the pointer held by run keeps the object alive for both.
  auto flags = std::make_shared<DiffFlags>();
  command->app->add_flag("--json", flags->json, "print the comparison, or why there is none, as one JSON document");
  console::addNoProgressFlag(*command->app, flags->noProgress);
  cli::addQuietFlag(*command->app, flags->quiet);
  addSourceDbFlag(*command->app, flags->sourceDb, "A or B");
  // Exactly two arguments make front() A and back() B; with a single one both would name the same
  // archive.
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 2); };
  command->run = [env, flags](const cli::Command& self) {
    return runDiff(env, *flags, self.args.front(), self.args.back());
  };
  return command;
}

}  // namespace kelvane::cmd
