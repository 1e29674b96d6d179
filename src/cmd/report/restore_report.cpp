#include "cmd/report/restore_report.h"

#include <cstdint>
#include <map>

namespace kelvane::cmd {
namespace {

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

Json restoreJson(const RestoreSummary& summary, const Status& status, double seconds) {
  Json out = newJsonDocument();
  out["ok"] = status.has_value();
  out["error"] = errorJson(status);
  // Empty when the command line was refused before it named one.
  out["archive"] = summary.archive.empty() ? Json(nullptr) : Json(summary.archive);
  out["database"] = summary.database.empty() ? Json(nullptr) : Json(summary.database);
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
    row["archived_as"] = change.archivedAs.empty() ? Json(nullptr) : Json(change.archivedAs);
    row["view"] = change.view;
    row["state"] = stateName(change.state);
    row["dropped"] = change.dropped;
    row["documents"] = change.documents;
    const auto total = archived.find(change.archivedAs.empty() ? change.name : change.archivedAs);
    row["archived_documents"] = change.view || total == archived.end() ? Json(nullptr) : Json(total->second);
    row["indexes"] = change.indexes;
    row["indexes_not_built"] = change.indexesNotBuilt;
    rows.push_back(std::move(row));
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

}  // namespace kelvane::cmd
