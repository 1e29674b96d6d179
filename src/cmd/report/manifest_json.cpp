/*
 * Turns a decoded manifest into one JSON object, field by field. Absent parts show in different
 * ways: missing collections or exclusions become empty arrays, which a reader can loop over
 * unchecked, while missing views or snapshot time leave their key out altogether.
 */
#include "cmd/report/manifest_json.h"

#include <string>
#include <vector>

#include "support/text/rfc3339.h"

namespace kelvane::cmd {

Json clusterTimeJson(const backup::ClusterTime& time) { return Json{{"t", time.t}, {"i", time.i}}; }

Json manifestJson(const backup::Manifest& manifest) {
  Json out = Json::object();
  out["format_version"] = manifest.formatVersion;
  // A decoded manifest's moment always formats; its text is what the archive recorded.
  const Result<std::string> createdAt = formatRfc3339(manifest.createdAt);
  // Null stands in if formatting fails, so the key is present either way and the failed result is
  // not dereferenced.
  out["created_at"] = createdAt ? Json(*createdAt) : Json(nullptr);
  out["kelvane_version"] = manifest.kelvaneVersion;
  out["hostname"] = manifest.hostname;
  out["mongo_db"] = manifest.mongodb;
  out["mongo_server_version"] = manifest.mongoServerVersion;
  out["key_fingerprint"] = optionalJson(manifest.keyFingerprint);
  Json collections = Json::array();
  // An absent list and an empty one both give [], so the document does not tell them apart.
  for (const backup::CollectionEntry& entry : manifest.collections.value_or(std::vector<backup::CollectionEntry>{})) {
    collections.push_back(
        Json{{"name", entry.name}, {"documents", entry.documents}, {"bytes", entry.bytes}, {"sha256", entry.sha256}});
  }
  out["collections"] = std::move(collections);
  out["excluded"] = manifest.excluded.value_or(std::vector<std::string>{});
  // As in manifest.json: present only when the archive holds views.
  if (manifest.views) out["views"] = *manifest.views;
  if (manifest.snapshotTime) out["snapshot_time"] = clusterTimeJson(*manifest.snapshotTime);
  return out;
}

}  // namespace kelvane::cmd
