/*
 * Builds the document of a backup run from a summary that may be half filled when the run failed.
 * One test made early decides whether the archive's own facts are reported or blanked, while the
 * warnings and the streamed flag are copied as they stand.
 */
#include "cmd/report/backup_report.h"

#include "cmd/report/manifest_json.h"

namespace kelvane::cmd {

Json backupJson(const BackupSummary& summary, const Status& status, double seconds) {
  Json out = newJsonDocument();
  out["ok"] = status.has_value();
  out["error"] = errorJson(status);
  // Needs both success and a manifest: a run that fails after its manifest was set still reports a
  // null archive, size and manifest.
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
    // A manifest without a collection list is walked as an empty one, so the totals stay 0, as
    // they do for a failed run.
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
  out["duration_seconds"] = roundedSeconds(seconds);
  out["snapshot_time"] =
      written && summary.manifest->snapshotTime ? clusterTimeJson(*summary.manifest->snapshotTime) : Json(nullptr);
  out["warnings"] = summary.warnings;
  out["manifest"] = written ? manifestJson(*summary.manifest) : Json(nullptr);
  return out;
}

}  // namespace kelvane::cmd
