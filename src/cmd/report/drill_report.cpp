/*
 * Builds the document of a restore drill, including one that stopped partway. Each finding picks
 * its state from what the summary and report had gathered by then, and a stage that was not
 * reached is told as "not_run" with a null verdict. The key and probe findings share their form
 * with verify's and wait on `judged`. The status passed in explains a run cut short, and it weighs
 * on the restore finding, the problem list and the final verdict.
 */
#include "cmd/report/drill_report.h"

#include "cmd/report/findings_json.h"
#include "cmd/report/manifest_json.h"

namespace kelvane::cmd {
namespace {

Json collectionJson(const backup::DrilledCollection& check) {
  // The view test comes before `asSet`, so a view is told as compared by definition whatever that
  // flag says. An empty hash becomes null.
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

Json notRunIntegrityJson() {
  Json integrity = findingJson(std::nullopt, "not_run");
  integrity["problem"] = nullptr;
  return integrity;
}

Json integrityJson(const DrillSummary& summary) {
  // A failure to open the archive is looked at first. Without one, a manifest means the archive
  // was opened and counts as intact, and no manifest means the run ended before that.
  if (!summary.unreadable) return summary.manifest ? intactFindingJson() : notRunIntegrityJson();
  Json integrity = findingJson(false, "unreadable");
  integrity["problem"] = summary.unreadable->text();
  return integrity;
}

// A restore that neither ran to its end nor was refused was cut short, and
// the drill's error says why.
Json restoreJson(const backup::DrillReport& report, const Status& status) {
  // The order matters: a finished restore wins even if the run failed later, and a recorded
  // failure wins over being cut short. With `claimed` set, neither outcome recorded and a failed
  // status, the state is "cut_short"; with a good status it would be "not_run".
  Json restore = report.restored             ? findingJson(true, "restored")
                 : report.restoreFailure     ? findingJson(false, "failed")
                 : report.claimed && !status ? findingJson(false, "cut_short")
                                             : findingJson(std::nullopt, "not_run");
  // The figures are written in every state, so a restore that did not finish still shows what the
  // report counted.
  restore["seconds"] = report.restoreTime.count();
  restore["documents"] = report.documents;
  restore["documents_per_second"] = report.documentsPerSecond();
  restore["problem"] = report.restoreFailure ? Json(report.restoreFailure->text()) : Json(nullptr);
  return restore;
}

// What was rehearsed: null for the whole archive.
Json selectionJson(const DrillSummary& summary) {
  const backup::Selection& selection = summary.report.selection;
  if (selection.whole()) return nullptr;
  Json collections = Json::array();
  Json views = Json::array();
  // The rules are reported as given, while these two lists hold the names they selected, as the
  // archive spells them, views apart from collections.
  for (const backup::SelectedName& name : selection.names()) (name.view ? views : collections).push_back(name.archived);
  return Json{{"include", summary.rules.include},
              {"exclude", summary.rules.exclude},
              {"collections", std::move(collections)},
              {"views", std::move(views)}};
}

// A selection with nothing that can hold ciphertext needs no key, which is
// then not judged: the fingerprints are told, and nothing stands against it.
Json keyJson(const DrillSummary& summary) {
  if (!summary.judged) return notRunKeyFindingJson();
  const backup::DrillReport& report = summary.report;
  // When the key is needed, the finding is the same one verify would give for this report.
  if (report.keyNeeded) return keyFindingJson(report.verify);
  Json key = findingJson(true, "not_needed");
  key["archive_fingerprint"] = optionalJson(report.verify.archiveFingerprint);
  key["your_fingerprint"] = optionalJson(report.verify.yourFingerprint);
  key["problem"] = nullptr;
  return key;
}

}  // namespace

Json drillJson(const DrillSummary& summary, const Status& status) {
  const backup::DrillReport& report = summary.report;
  Json out = newJsonDocument();
  out["archive"] = summary.archive;
  out["manifest"] = summary.manifest ? manifestJson(*summary.manifest) : Json(nullptr);
  out["database"] = report.database.empty() ? Json(nullptr) : Json(report.database);
  out["selection"] = selectionJson(summary);
  out["kept"] = report.kept;
  // A run that claimed its database and failed before dropping it gives true here even when `kept`
  // is false, which tells the reader there is something to clean up.
  out["dropped"] = report.dropped;
  // The scratch database this run made and leaves, whether asked to or not.
  out["left_in_place"] = report.claimed && !report.dropped;
  out["error"] = errorJson(status);
  Json collections = Json::array();
  for (const backup::DrilledCollection& check : report.collections) collections.push_back(collectionJson(check));
  out["findings"] = Json{
      {"integrity", integrityJson(summary)},
      {"key", keyJson(summary)},
      {"restore", restoreJson(report, status)},
      {"collections", std::move(collections)},
      {"probe", summary.judged ? probeFindingJson(report.verify, report.probeSearched) : notRunProbeFindingJson()}};
  // Works on a copy, since the report is const, and puts the run's own error last, after the
  // problems the drill found.
  Json problems = report.problems;
  if (!status) problems.push_back(status.error().text());
  out["problems"] = std::move(problems);
  // Both must hold, so a run that ended in an error does not pass, however good its report looks.
  out["passed"] = status && report.passed();
  return out;
}

}  // namespace kelvane::cmd
