/*
 * Builds the JSON document for verifying one archive, in one form for an archive that was opened
 * and another for one that was not. Both set the same top-level keys and the same three findings,
 * so a reader needs no separate parsing for failure; a key added to one belongs in the other.
 */
#include "cmd/report/verify_report.h"

#include "cmd/report/findings_json.h"
#include "cmd/report/manifest_json.h"

namespace kelvane::cmd {

Json verifyJson(std::string_view archive, const backup::Manifest& manifest, const backup::VerifyReport& report,
                bool searched) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = manifestJson(manifest);
  // The integrity finding takes nothing from the report, because an archive that fails to open
  // goes to unreadableArchiveJson instead.
  out["findings"] = Json{{"integrity", intactFindingJson()},
                         {"key", keyFindingJson(report)},
                         {"probe", probeFindingJson(report, searched)}};
  out["problems"] = report.problems;
  out["passed"] = report.passed();
  return out;
}

Json unreadableArchiveJson(std::string_view archive, const Error& error) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = nullptr;
  Json integrity = findingJson(false, "unreadable");
  // The same text goes into problems below, so it is found from either place.
  integrity["problem"] = error.text();
  out["findings"] =
      Json{{"integrity", std::move(integrity)}, {"key", notRunKeyFindingJson()}, {"probe", notRunProbeFindingJson()}};
  out["problems"] = Json::array({error.text()});
  out["passed"] = false;
  return out;
}

}  // namespace kelvane::cmd
