/*
 * Builds the JSON documents for a finished restore and for a dry run, from the summary the run
 * filled in as it went. Since a run can stop at any step, each builder must cope with a
 * half-filled summary: text still empty becomes null, and a plan that was not made becomes null
 * rather than an empty list. The enum names written here are part of the output, so changing one
 * changes what readers of the document must match.
 */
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
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a newly added state.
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
  // Unset if the run stopped before the archive was opened; the map then stays empty.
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
    // The map is keyed by archived names, so a renamed collection must be looked up by the name it
    // had in the archive. With apps restored as apps_restored, the row's name is apps_restored but
    // the count is found under apps.
    const auto total = archived.find(change.archivedAs.empty() ? change.name : change.archivedAs);
    // Null means there is no archived count to compare with, which differs from 0, a collection
    // archived empty.
    row["archived_documents"] = change.view || total == archived.end() ? Json(nullptr) : Json(total->second);
    row["indexes"] = change.indexes;
    row["indexes_not_built"] = change.indexesNotBuilt;
    rows.push_back(std::move(row));
    // Both counters have the same type, so the conditional yields the chosen variable itself and
    // the increment lands on it. Anything short of completed is counted in neither.
    if (change.state == backup::RestoreState::kCompleted) ++(change.view ? views : collections);
    // Added whatever the state, unlike the counters above: one completed collection of 100
    // documents and a partial one of 40 give collections 1 and documents 140.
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

const char* actionName(backup::PlannedAction action) {
  switch (action) {
    case backup::PlannedAction::kCreate:
      return "create";
    case backup::PlannedAction::kDropAndReload:
      return "drop_and_reload";
    case backup::PlannedAction::kRefused:
      return "refused";
  }
  return "unknown";
}

// The text table of a dry run prints these words too, so a change here shows in both outputs.
const char* contentName(backup::TargetContent content) {
  switch (content) {
    case backup::TargetContent::kIdentical:
      return "identical";
    case backup::TargetContent::kReordered:
      return "reordered";
    case backup::TargetContent::kDiffers:
      return "differs";
  }
  return "unknown";
}

namespace {

Json plannedJson(const backup::PlannedName& name) {
  Json row = Json::object();
  row["name"] = name.name;
  row["archived_as"] = name.archivedAs.empty() ? Json(nullptr) : Json(name.archivedAs);
  row["view"] = name.view;
  row["action"] = actionName(name.action);
  // A view gets null instead of counts, which keeps it apart from an empty collection, whose
  // counts are written as numbers.
  row["archived"] = name.view ? Json(nullptr)
                              : Json({{"documents", name.documents}, {"bytes", name.bytes}, {"indexes", name.indexes}});
  // The early return keeps the dereference below valid. A null target means the target does not
  // hold the name, while a held but empty collection gives an object with 0 documents.
  if (!name.target) {
    row["target"] = nullptr;
    return row;
  }
  const backup::TargetHolding& held = *name.target;
  Json target = Json::object();
  target["view"] = held.view;
  target["documents"] = held.documents;
  target["bytes"] = held.bytes;
  target["content"] = contentName(held.content);
  target["documents_changed"] = held.documentsChanged;
  target["documents_lost"] = held.documentsLost;
  row["target"] = std::move(target);
  return row;
}

}  // namespace

Json restorePlanJson(const RestorePlanSummary& summary, const Status& status, double seconds) {
  Json out = newJsonDocument();
  out["dry_run"] = true;
  out["ok"] = status.has_value();
  out["error"] = errorJson(status);
  out["archive"] = summary.restore.archive.empty() ? Json(nullptr) : Json(summary.restore.archive);
  out["database"] = summary.restore.database.empty() ? Json(nullptr) : Json(summary.restore.database);
  out["server"] = summary.server.empty() ? Json(nullptr) : Json(summary.server);
  out["force"] = summary.force;
  Json plan = Json::array();
  for (const backup::PlannedName& name : summary.plan.names) plan.push_back(plannedJson(name));
  Json untouched = Json::array();
  for (const backup::UntouchedName& name : summary.plan.untouched) {
    untouched.push_back({{"name", name.name}, {"view", name.view}});
  }
  // Separate from ok: a plan can be complete and the restore still refused, which gives ok false
  // beside a filled plan. If no plan was made, the arrays built above are dropped and the totals
  // are null, so that [] or 0 can be read as a real result.
  const bool made = summary.plan.made;
  out["plan"] = made ? std::move(plan) : Json(nullptr);
  out["untouched"] = made ? std::move(untouched) : Json(nullptr);
  out["documents_changed"] = made ? Json(summary.plan.documentsChanged()) : Json(nullptr);
  out["documents_lost"] = made ? Json(summary.plan.documentsLost()) : Json(nullptr);
  out["duration_seconds"] = roundedSeconds(seconds);
  out["warnings"] = summary.restore.warnings;
  return out;
}

}  // namespace kelvane::cmd
