#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_directory.h"
#include "backup/drill.h"
#include "backup/manifest.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "support/error/error.h"

// The documents the commands print with --json, as docs/json-output.md
// describes them. Keys keep their order, so that the
// output reads the same from run to run.
namespace kelvane::cmd {

using Json = nlohmann::ordered_json;

// The version of every JSON document's layout; it changes only when a key
// changes meaning or goes away, never for a key added.
inline constexpr int kJsonSchemaVersion = 1;

// An empty document of the tool: an object whose first key is
// "schema_version", so that a reader can tell the layout before anything else.
Json newJsonDocument();

// The manifest's fields under manifest.json's own keys, plus the totals.
Json manifestJson(const backup::Manifest& manifest);

Json inspectJson(std::string_view archive, const backup::Manifest& manifest);

// What verify found about one archive. `searched` says whether the probe
// looked through a database.
Json verifyJson(std::string_view archive, const backup::Manifest& manifest, const backup::VerifyReport& report,
                bool searched);

// What a drill found: verify's findings, the restore with its duration, and
// how each collection came back.
Json drillJson(std::string_view archive, const backup::Manifest& manifest, const backup::DrillReport& report);

// The document for an archive that could not be opened: the integrity
// finding failed with `error`, nothing else judged.
Json unreadableArchiveJson(std::string_view archive, const Error& error);

// A file of an archive directory, as list and prune show it; a ".partial"
// adds when it was last written to.
Json archiveFileJson(const backup::ArchiveFile& file, std::chrono::sys_seconds now, bool partial);

// A moment as RFC 3339 in UTC: "2026-12-31T02:00:00Z".
std::string utcRfc3339(std::chrono::sys_seconds moment);

// The same moment for a table: "2026-12-31 02:00:00".
std::string utcText(std::chrono::sys_seconds moment);

// What a backup run came to, for its document: filled in as the run goes, so
// that a failure reports as much as was known.
struct BackupSummary {
  std::string archive;  // the final path; empty when streamed or not yet chosen
  bool streamed = false;
  std::int64_t size = 0;  // bytes written
  std::string database;
  std::optional<backup::Manifest> manifest;  // once the archive is complete
  std::vector<std::string> warnings;
};

Json backupJson(const BackupSummary& summary, const Status& status, double seconds);

// What a restore run came to. `changed` is what the restore reports it left
// in the target, in full after a failure too.
struct RestoreSummary {
  std::string archive;
  std::string database;
  std::optional<backup::Manifest> manifest;  // once the archive is open
  std::vector<backup::RestoredCollection> changed;
  std::vector<std::string> warnings;
};

Json restoreJson(const RestoreSummary& summary, const Status& status, double seconds);

// One document, then a line break. Written in ASCII, every other character
// escaped, so that no text an archive carries can drive a terminal.
void writeJson(std::ostream& out, const Json& document);

}  // namespace kelvane::cmd
