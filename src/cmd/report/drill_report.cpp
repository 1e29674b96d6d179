#include "cmd/report/drill_report.h"

#include "cmd/report/findings_json.h"
#include "cmd/report/manifest_json.h"

namespace kelvane::cmd {
namespace {

Json collectionJson(const backup::DrilledCollection& check) {
  return Json{{"name", check.name},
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
              {"passed", check.passed()}};
}

}  // namespace

Json drillJson(std::string_view archive, const backup::Manifest& manifest, const backup::DrillReport& report) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = manifestJson(manifest);
  out["database"] = report.database;
  out["kept"] = report.kept;
  Json restore = findingJson(report.restored, report.restored ? "restored" : "failed");
  restore["seconds"] = report.restoreTime.count();
  restore["documents"] = report.documents;
  restore["documents_per_second"] = report.documentsPerSecond();
  restore["problem"] = optionalJson(report.restoreFailure);
  Json collections = Json::array();
  for (const backup::DrilledCollection& check : report.collections) collections.push_back(collectionJson(check));
  out["findings"] = Json{{"integrity", intactFindingJson()},
                         {"key", keyFindingJson(report.verify)},
                         {"restore", std::move(restore)},
                         {"collections", std::move(collections)},
                         {"probe", probeFindingJson(report.verify, report.probeSearched)}};
  out["problems"] = report.problems;
  out["passed"] = report.passed();
  return out;
}

}  // namespace kelvane::cmd
