/*
 * Builds the JSON documents that the commands print and turns them into text. Whole documents
 * start from newJsonDocument, while manifestJson and archiveFileJson return parts to be placed
 * inside them. The judgements of verify and drill share one shape, made by finding, to which the
 * caller adds further keys. Keys come out in the order they are first assigned, so moving an
 * assignment changes the output. Much of what is not known is written as null, but a manifest's
 * views and snapshot_time are left out when absent. writeJson is the last step.
 */
#include "cmd/json_report.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>

#include "support/text/rfc3339.h"

namespace kelvane::cmd {
namespace {

// Absent text becomes null, which a reader can tell from an empty string.
Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A braced list of pairs that each begin with a string becomes an object, not an array, so this
// gives an object with the keys t and i.
Json clusterTimeJson(const backup::ClusterTime& time) { return Json{{"t", time.t}, {"i", time.i}}; }

// The passed key has three values: true, false, and null for a check that was not made. Callers
// add keys such as "problem" after these two.
Json finding(std::optional<bool> passed, std::string_view state) {
  Json entry = Json::object();
  entry["passed"] = passed ? Json(*passed) : Json(nullptr);
  entry["state"] = state;
  return entry;
}

// The judgement verify made of the key; the problem it raised, if any, is the
// first of the report's, since the key is judged before the probe runs.
Json keyFinding(const backup::VerifyReport& report) {
  // An archive accepted without a key passes, and both fingerprints are written as null whatever
  // the report holds.
  if (report.keylessAccepted) {
    Json entry = finding(true, "none_allowed");
    entry["archive_fingerprint"] = nullptr;
    entry["your_fingerprint"] = nullptr;
    entry["problem"] = nullptr;
    return entry;
  }
  // The order of the tests carries the meaning. Two missing fingerprints must be tested before
  // either one alone, or that case would come out as "no_fingerprint". What is left at the end,
  // "mismatch", means that both are present and do not match.
  const char* state = report.keyMatch                                         ? "match"
                      : !report.archiveFingerprint && !report.yourFingerprint ? "neither"
                      : !report.archiveFingerprint                            ? "no_fingerprint"
                      : !report.yourFingerprint                               ? "no_key"
                                                                              : "mismatch";
  Json entry = finding(report.keyMatch, state);
  entry["archive_fingerprint"] = optionalText(report.archiveFingerprint);
  entry["your_fingerprint"] = optionalText(report.yourFingerprint);
  // Given only when the key did not match. With a matching key the first problem belongs to a
  // later check and must not be shown here.
  entry["problem"] = !report.keyMatch && !report.problems.empty() ? Json(report.problems.front()) : Json(nullptr);
  return entry;
}

// A probe that failed, or found the database empty, raised the report's last
// problem.
Json probeFinding(const backup::VerifyReport& report, bool searched) {
  // A probe that ran has either decrypted or failed. Without one, an empty database fails the
  // finding, a search that led to no probe passes as "no_ciphertext", and no search at all leaves
  // passed null.
  Json entry;
  if (report.probeDecrypted) {
    entry = finding(true, "decrypted");
  } else if (report.probed) {
    entry = finding(false, "failed");
  } else if (report.databaseEmpty) {
    entry = finding(false, "database_empty");
  } else if (searched) {
    entry = finding(true, "no_ciphertext");
  } else {
    entry = finding(std::nullopt, "not_run");
  }
  entry["collection"] = report.probed ? Json(report.probeCollection) : Json(nullptr);
  // A mismatched key and a failed probe give two problems: keyFinding takes the first and this
  // takes the last. When the probe raised nothing the value is null, so that the key's problem is
  // not repeated here.
  const bool raised = (report.probed && !report.probeDecrypted) || report.databaseEmpty;
  entry["problem"] = raised && !report.problems.empty() ? Json(report.problems.back()) : Json(nullptr);
  return entry;
}

Json errorText(const Status& status) { return status ? Json(nullptr) : Json(status.error().text()); }

// Seconds to the millisecond, so that the document does not pretend to more.
double roundedSeconds(double seconds) { return static_cast<double>(std::llround(seconds * 1000)) / 1000; }

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a state is added. The final return covers a value outside the enumeration.
const char* stateName(backup::RestoreState state) {
  switch (state) {
    case backup::RestoreState::kDropped:
      return "dropped";
    case backup::RestoreState::kCreated:
      return "created";
    case backup::RestoreState::kPartial:
      return "partial";
    case backup::RestoreState::kCompleted:
      return "completed";
  }
  return "unknown";
}

}  // namespace

Json newJsonDocument() {
  Json document = Json::object();
  document["schema_version"] = kJsonSchemaVersion;
  return document;
}

// Placed in the documents of inspect, verify, drill and backup, so a key changed here changes all
// four.
Json manifestJson(const backup::Manifest& manifest) {
  Json out = Json::object();
  out["format_version"] = manifest.formatVersion;
  // A decoded manifest's moment always formats; its text is what the archive recorded.
  const Result<std::string> createdAt = formatRfc3339(manifest.createdAt);
  out["created_at"] = createdAt ? Json(*createdAt) : Json(nullptr);
  out["kelvane_version"] = manifest.kelvaneVersion;
  out["hostname"] = manifest.hostname;
  out["mongo_db"] = manifest.mongodb;
  out["mongo_server_version"] = manifest.mongoServerVersion;
  out["key_fingerprint"] = optionalText(manifest.keyFingerprint);
  Json collections = Json::array();
  for (const backup::CollectionEntry& entry : manifest.collections.value_or(std::vector<backup::CollectionEntry>{})) {
    collections.push_back(
        Json{{"name", entry.name}, {"documents", entry.documents}, {"bytes", entry.bytes}, {"sha256", entry.sha256}});
  }
  out["collections"] = std::move(collections);
  // Absent exclusions become an empty array, as absent collections do above, so both keys can be
  // read without a test for null.
  out["excluded"] = manifest.excluded.value_or(std::vector<std::string>{});
  // As in manifest.json: present only when the archive holds views.
  if (manifest.views) out["views"] = *manifest.views;
  if (manifest.snapshotTime) out["snapshot_time"] = clusterTimeJson(*manifest.snapshotTime);
  return out;
}

Json inspectJson(std::string_view archive, const backup::Manifest& manifest) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = manifestJson(manifest);
  return out;
}

Json verifyJson(std::string_view archive, const backup::Manifest& manifest, const backup::VerifyReport& report,
                bool searched) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = manifestJson(manifest);
  // This finding is fixed, not computed. A caller must come here only once the archive has been
  // read, and use unreadableArchiveJson when that failed.
  Json integrity = finding(true, "intact");
  integrity["problem"] = nullptr;
  out["findings"] =
      Json{{"integrity", std::move(integrity)}, {"key", keyFinding(report)}, {"probe", probeFinding(report, searched)}};
  out["problems"] = report.problems;
  out["passed"] = report.passed();
  return out;
}

Json drillJson(std::string_view archive, const backup::Manifest& manifest, const backup::DrillReport& report) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = manifestJson(manifest);
  out["database"] = report.database;
  out["kept"] = report.kept;
  Json integrity = finding(true, "intact");
  integrity["problem"] = nullptr;
  // Only the restore itself is judged here. How the collections compare is told by their own rows
  // below, so this can pass while a collection does not.
  Json restore = finding(report.restored, report.restored ? "restored" : "failed");
  restore["seconds"] = report.restoreTime.count();
  restore["documents"] = report.documents;
  restore["documents_per_second"] = report.documentsPerSecond();
  restore["problem"] = optionalText(report.restoreFailure);
  Json collections = Json::array();
  // The view test comes first, so a view reads "definition" whatever asSet says. A hash left empty
  // becomes null.
  for (const backup::CollectionCheck& check : report.collections) {
    collections.push_back(Json{{"name", check.name},
                               {"view", check.view},
                               {"compared", check.view    ? "definition"
                                            : check.asSet ? "set"
                                                          : "bytes"},
                               {"documents", check.documents},
                               {"bytes", check.bytes},
                               {"sha256", check.sha256.empty() ? Json(nullptr) : Json(check.sha256)},
                               {"content_matched", check.contentMatched},
                               {"indexes_matched", check.indexesMatched},
                               {"options_matched", check.optionsMatched},
                               {"passed", check.passed()}});
  }
  // The key and probe findings draw on the verify report nested in the drill's, and so on its own
  // list of problems. The problems key below holds the drill's list instead.
  out["findings"] = Json{{"integrity", std::move(integrity)},
                         {"key", keyFinding(report.verify)},
                         {"restore", std::move(restore)},
                         {"collections", std::move(collections)},
                         {"probe", probeFinding(report.verify, report.probeSearched)}};
  out["problems"] = report.problems;
  out["passed"] = report.passed();
  return out;
}

Json unreadableArchiveJson(std::string_view archive, const Error& error) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = nullptr;
  Json integrity = finding(false, "unreadable");
  integrity["problem"] = error.text();
  // The key and probe findings have the same keys as in verifyJson, so a reader can handle both
  // documents alike. Their passed is null and not false, because neither was judged.
  Json key = finding(std::nullopt, "not_run");
  key["archive_fingerprint"] = nullptr;
  key["your_fingerprint"] = nullptr;
  key["problem"] = nullptr;
  Json probe = finding(std::nullopt, "not_run");
  probe["collection"] = nullptr;
  probe["problem"] = nullptr;
  out["findings"] = Json{{"integrity", std::move(integrity)}, {"key", std::move(key)}, {"probe", std::move(probe)}};
  // The one error serves twice: as the integrity problem and as the whole list of problems.
  out["problems"] = Json::array({error.text()});
  out["passed"] = false;
  return out;
}

// The moment counts whole seconds since 1970, so it goes into the timestamp unchanged. If
// formatting fails the result is an empty string, not an error.
std::string utcRfc3339(std::chrono::sys_seconds moment) {
  // Any moment a file name or a file's modification time holds formats.
  const Result<std::string> text = formatRfc3339(Timestamp{.seconds = moment.time_since_epoch().count()});
  return text ? *text : std::string();
}

std::string utcText(std::chrono::sys_seconds moment) {
  // fmt would read a time_point on the local clock.
  const auto day = std::chrono::floor<std::chrono::days>(moment);
  // The floor above rounds towards the past, so the remainder is never negative, even before 1970.
  // For 1798682400 seconds the day is number 20818, which is 2026-12-31, and the remaining 7200
  // seconds read 02:00:00.
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(moment - day);
  // The casts turn the calendar types into plain integers, which take the zero-padded formats.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

Json archiveFileJson(const backup::ArchiveFile& file, std::chrono::sys_seconds now, bool partial) {
  Json out = Json::object();
  out["file"] = file.fileName;
  out["database"] = file.name.database;
  out["time"] = utcRfc3339(file.name.time);
  // Negative when the name is dated later than now; the value is not clamped.
  out["age_seconds"] = (now - file.name.time).count();
  out["bytes"] = file.bytes;
  // Idle time runs from the last modification, while the age above runs from the time in the file
  // name.
  if (partial) {
    out["modified_at"] = utcRfc3339(file.modified);
    out["idle_seconds"] = (now - file.modified).count();
  }
  return out;
}

Json backupJson(const BackupSummary& summary, const Status& status, double seconds) {
  Json out = newJsonDocument();
  out["ok"] = status.has_value();
  out["error"] = errorText(status);
  // All that describes a finished archive hangs on this: success, and a manifest to show for it.
  // Otherwise the archive, size and manifest are null and the counts stay 0, even if the summary
  // holds some of them, while the database, warnings and error are still told.
  const bool written = status && summary.manifest;
  out["archive"] = written && !summary.streamed ? Json(summary.archive) : Json(nullptr);
  out["streamed"] = summary.streamed;
  out["size"] = written ? Json(summary.size) : Json(nullptr);
  out["database"] = summary.database.empty() ? Json(nullptr) : Json(summary.database);
  std::int64_t documents = 0;
  std::int64_t bytes = 0;
  std::size_t collections = 0;
  std::size_t views = 0;
  if (written) {
    for (const backup::CollectionEntry& entry :
         summary.manifest->collections.value_or(std::vector<backup::CollectionEntry>{})) {
      documents += entry.documents;
      bytes += entry.bytes;
      ++collections;
    }
    views = summary.manifest->views ? summary.manifest->views->size() : 0;
  }
  out["collections"] = collections;
  out["views"] = views;
  out["documents"] = documents;
  out["bytes"] = bytes;
  // A run of 1.23456 seconds is written as 1.235.
  out["duration_seconds"] = roundedSeconds(seconds);
  // Here the key is always present, and null without a snapshot, unlike the same key inside the
  // manifest.
  out["snapshot_time"] =
      written && summary.manifest->snapshotTime ? clusterTimeJson(*summary.manifest->snapshotTime) : Json(nullptr);
  out["warnings"] = summary.warnings;
  out["manifest"] = written ? manifestJson(*summary.manifest) : Json(nullptr);
  return out;
}

Json restoreJson(const RestoreSummary& summary, const Status& status, double seconds) {
  Json out = newJsonDocument();
  out["ok"] = status.has_value();
  out["error"] = errorText(status);
  out["archive"] = summary.archive;
  out["database"] = summary.database.empty() ? Json(nullptr) : Json(summary.database);
  // Document counts from the manifest by collection name, to set beside what the restore reports.
  // The map stays empty when the summary has no manifest.
  std::map<std::string, std::int64_t> archived;
  if (summary.manifest) {
    for (const backup::CollectionEntry& entry :
         summary.manifest->collections.value_or(std::vector<backup::CollectionEntry>{})) {
      archived[entry.name] = entry.documents;
    }
  }
  Json rows = Json::array();
  std::size_t collections = 0;
  std::size_t views = 0;
  std::int64_t documents = 0;
  for (const backup::RestoredCollection& change : summary.changed) {
    Json row = Json::object();
    row["name"] = change.name;
    row["view"] = change.view;
    row["state"] = stateName(change.state);
    row["dropped"] = change.dropped;
    row["documents"] = change.documents;
    // A view has no archived count, and neither has a name the manifest does not list. Both read
    // null, which differs from a collection archived with 0 documents.
    const auto total = archived.find(change.name);
    row["archived_documents"] = change.view || total == archived.end() ? Json(nullptr) : Json(total->second);
    row["indexes"] = change.indexes;
    rows.push_back(std::move(row));
    // Only completed entries are counted, but documents are added up for every row. One collection
    // completed with 100 documents and one partial with 40 give collections 1 and documents 140.
    if (change.state == backup::RestoreState::kCompleted) ++(change.view ? views : collections);
    documents += change.documents;
  }
  out["collections"] = collections;
  out["views"] = views;
  out["documents"] = documents;
  out["duration_seconds"] = roundedSeconds(seconds);
  out["changed"] = std::move(rows);
  out["warnings"] = summary.warnings;
  return out;
}

void writeJson(std::ostream& out, const Json& document) {
  // Bytes that are not valid UTF-8 are written as the replacement character. The library's default
  // handler would throw instead, and one bad name from an archive would cost the whole document.
  out << document.dump(2, ' ', true, Json::error_handler_t::replace) << '\n';
}

}  // namespace kelvane::cmd
