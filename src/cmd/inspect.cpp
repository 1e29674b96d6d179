/*
 * Opens one archive, reads its manifest and prints it, either as a text report or as one JSON
 * document. newInspectCmd registers the command and binds the parser to a shared InspectFlags;
 * runInspect later picks the archive, opens it and hands the manifest to renderManifest, or to
 * inspectJson and writeJson. The text report goes out as labelled lines first, then a line of
 * totals and an aligned table of collections. runInspect writes nothing to console.out until the
 * archive has opened.
 */
#include "cmd/inspect.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <string_view>

#include "backup/archive_reader.h"
#include "cli/command.h"
#include "cli/quiet_flag.h"
#include "cmd/commands.h"
#include "cmd/open_archive.h"
#include "cmd/report/inspect_report.h"
#include "cmd/report/report_line.h"
#include "console/progress.h"
#include "support/text/columns.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"
#include "support/text/utc_text.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kInspectLong =
    "inspect reads an archive and prints what it holds. It contacts no\n"
    "database, so it is safe to run against an archive of unknown origin\n"
    "and is the fastest way to find out whether one is worth anything.";

constexpr const char* kInspectExamples =
    "# Show what an archive holds, without any settings\n"
    "kelvanectl inspect kelvane-backup-control-20261231T020000Z.tar.gz\n"
    "\n"
    "# Look at the newest archive in a directory\n"
    "kelvanectl inspect /var/backups/kelvane";

// Wide enough that no list of 64-bit counts can overflow its sum.
__extension__ typedef __int128 Total;

// A report line has no column head to name the zone, so the text does.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // An empty text means that no separator is due yet, so the names a and b give "a, b". An empty
  // list gives an empty string, which renderManifest avoids by testing the list first.
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + escapeControls(name);
  return text;
}

// Narrows a sum to 64 bits by stopping at the limit instead of wrapping. Two collections of
// 9223372036854775807 bytes add up to 18446744073709551614, which comes back as
// 9223372036854775807. The comparisons run in 128 bits, so the cast is reached only by a value
// that fits.
std::int64_t clamped(Total total) {
  if (total > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (total < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(total);
}

void renderCollections(std::ostream& out, const std::vector<backup::CollectionEntry>& collections) {
  Total documents = 0;
  Total bytes = 0;
  std::string table = "COLLECTION\tDOCUMENTS\tSIZE\n";
  for (const backup::CollectionEntry& entry : collections) {
    documents += entry.documents;
    bytes += entry.bytes;
    table += fmt::format("{}\t{}\t{}\n", escapeControls(entry.name), entry.documents, humanBytes(entry.bytes));
  }
  // The totals stand above the table, so the rows are gathered while the sums still grow and are
  // written only afterwards. The document total is printed at its full width; the byte total is
  // clamped first.
  out << fmt::format("\n{} collections, {} documents, {}\n\n", collections.size(), documents,
                     humanBytes(clamped(bytes)));
  out << alignColumns(table);
}

// The flags of inspect as the parser left them.
struct InspectFlags {
  std::string sourceDb;
  bool json = false;
  bool noProgress = false;
  bool quiet = false;
};

Status runInspect(const cli::CommandEnv& env, const InspectFlags& flags, const std::string& archive) {
  // Either flag alone turns progress off. It is drawn on console.err, so it stays out of the
  // report on console.out.
  console::Progress progress(env.console.err, console::progressWanted(flags.noProgress || flags.quiet));
  const Result<ArchiveArgument> chosen = chooseArchive(env, archive, flags.sourceDb, flags.quiet);
  if (!chosen) return fail(chosen.error());
  Result<backup::ArchiveReader> reader = openArchive(*chosen, ArchiveReads::kOnce, progress);
  if (!reader) return std::unexpected(reader.error());
  if (flags.json) {
    writeJson(env.console.out, inspectJson(chosen->reported(), reader->manifest()));
  } else {
    renderManifest(env.console.out, reader->manifest());
  }
  env.console.out.flush();
  (void)reader->close();  // the report is out; closing cannot change it
  return {};
}

}  // namespace

// The archive may come from anywhere: its texts are shown with their control
// characters escaped, so that none can forge a line, split a table cell or
// drive the terminal.
void renderManifest(std::ostream& out, const backup::Manifest& manifest) {
  reportLine(out, "Created", utcLabel(manifest.createdAt.seconds));
  reportLine(out, "Database", escapeControls(manifest.mongodb));
  reportLine(out, "MongoDB", escapeControls(manifest.mongoServerVersion));
  reportLine(
      out, "Written by",
      fmt::format("kelvanectl {} on {}", escapeControls(manifest.kelvaneVersion), escapeControls(manifest.hostname)));
  reportLine(out, "Format", fmt::format("version {}", manifest.formatVersion));
  reportLine(out, "Key",
             manifest.keyFingerprint ? escapeControls(*manifest.keyFingerprint)
                                     : "none recorded - this archive cannot be checked against any KEY_ENCRYPTION_KEY");
  // Both lists are optional, and an absent one looks the same as an empty one here: neither gets a
  // line.
  if (manifest.excluded && !manifest.excluded->empty()) reportLine(out, "Excluded", joined(*manifest.excluded));
  if (manifest.views && !manifest.views->empty()) reportLine(out, "Views", joined(*manifest.views));
  if (manifest.snapshotTime) {
    // The t of a cluster time counts seconds since 1970 and i orders the operations within that
    // second. With t 1798682400 and i 5 the line reads "cluster time 1798682400.5", followed by
    // the label for 2026-12-31 02:00:00 UTC.
    const backup::ClusterTime& at = *manifest.snapshotTime;
    reportLine(out, "Snapshot",
               fmt::format("cluster time {}.{} ({}), every collection read at it", at.t, at.i, utcLabel(at.t)));
  } else {
    reportLine(out, "Snapshot", "none - the collections were read one after another");
  }
  // A manifest without a list of collections is treated as an empty one, so the report still ends
  // with its totals, all zero, and a table that has only its heading.
  renderCollections(out, manifest.collections.value_or(std::vector<backup::CollectionEntry>{}));
}

std::unique_ptr<cli::Command> newInspectCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "inspect ARCHIVE", "Print an archive's manifest", withArchiveHelp(kInspectLong));
  command->examples = kInspectExamples;
  command->argCandidates = cli::archiveFiles();
  // The parser fills these fields after this function has returned, so they live on the heap and
  // the run lambda holds a share of them. A local InspectFlags would be gone by then.
  auto flags = std::make_shared<InspectFlags>();
  command->app->add_flag("--json", flags->json, "print the manifest as one JSON document");
  console::addNoProgressFlag(*command->app, flags->noProgress);
  cli::addQuietFlag(*command->app, flags->quiet);
  addSourceDbFlag(*command->app, flags->sourceDb);
  // The run lambda below takes args.front(), which relies on exactly one argument being demanded
  // here.
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 1); };
  command->run = [env, flags](const cli::Command& self) { return runInspect(env, *flags, self.args.front()); };
  return command;
}

}  // namespace kelvane::cmd
