/*
 * Builds the findings that verify and drill documents have in common. Each starts as a verdict and
 * a state word, then gains the keys of its kind, and the not-run forms carry the same keys as the
 * judged ones so that a reader meets one shape. The key and the probe share a single problem list
 * in the report: the key takes its first entry and the probe its last, which relies on the order
 * the problems were added in.
 */
#include "cmd/report/findings_json.h"

namespace kelvane::cmd {

Json findingJson(std::optional<bool> passed, std::string_view state) {
  Json entry = Json::object();
  entry["passed"] = passed ? Json(*passed) : Json(nullptr);
  entry["state"] = state;
  return entry;
}

Json keyFindingJson(const backup::VerifyReport& report) {
  // Tested before any fingerprint: once running without a key is accepted, the finding passes and
  // both fingerprints are null, whatever the report holds.
  if (report.keylessAccepted) {
    Json entry = findingJson(true, "none_allowed");
    entry["archive_fingerprint"] = nullptr;
    entry["your_fingerprint"] = nullptr;
    entry["problem"] = nullptr;
    return entry;
  }
  // Each test relies on those above it. "neither" must come before the two single-sided states, or
  // "no_fingerprint" would claim it. An archive with a fingerprint and no key of yours gives
  // "no_key"; two fingerprints without a match end at "mismatch".
  const char* state = report.keyMatch                                         ? "match"
                      : !report.archiveFingerprint && !report.yourFingerprint ? "neither"
                      : !report.archiveFingerprint                            ? "no_fingerprint"
                      : !report.yourFingerprint                               ? "no_key"
                                                                              : "mismatch";
  Json entry = findingJson(report.keyMatch, state);
  entry["archive_fingerprint"] = optionalJson(report.archiveFingerprint);
  entry["your_fingerprint"] = optionalJson(report.yourFingerprint);
  entry["problem"] = !report.keyMatch && !report.problems.empty() ? Json(report.problems.front()) : Json(nullptr);
  return entry;
}

Json probeFindingJson(const backup::VerifyReport& report, bool searched) {
  Json entry;
  // Success is tested before `probed`, which on its own therefore means that the probe ran and did
  // not decrypt.
  if (report.probeDecrypted) {
    entry = findingJson(true, "decrypted");
  } else if (report.probed) {
    entry = findingJson(false, "failed");
  } else if (report.databaseEmpty) {
    entry = findingJson(false, "database_empty");
  } else if (searched) {
    // Looking through a database and finding nothing to decrypt passes, while not looking at all
    // leaves the verdict null.
    entry = findingJson(true, "no_ciphertext");
  } else {
    entry = findingJson(std::nullopt, "not_run");
  }
  entry["collection"] = report.probed ? Json(report.probeCollection) : Json(nullptr);
  // One envelope of each collection that holds any, and whether it opened.
  Json collections = Json::array();
  for (const backup::ProbedCollection& probe : report.probes) {
    collections.push_back(Json{{"name", probe.name}, {"decrypted", probe.decrypted}});
  }
  entry["collections"] = std::move(collections);
  // Without this test a problem raised about the key could be the last in the list and be shown as
  // the probe's.
  const bool raised = (report.probed && !report.probeDecrypted) || report.databaseEmpty;
  entry["problem"] = raised && !report.problems.empty() ? Json(report.problems.back()) : Json(nullptr);
  return entry;
}

Json notRunKeyFindingJson() {
  Json key = findingJson(std::nullopt, "not_run");
  key["archive_fingerprint"] = nullptr;
  key["your_fingerprint"] = nullptr;
  key["problem"] = nullptr;
  return key;
}

Json notRunProbeFindingJson() {
  Json probe = findingJson(std::nullopt, "not_run");
  probe["collection"] = nullptr;
  // An empty array, as a judged probe with no collections gives, so a reader can loop over it
  // without a null check.
  probe["collections"] = Json::array();
  probe["problem"] = nullptr;
  return probe;
}

Json intactFindingJson() {
  Json integrity = findingJson(true, "intact");
  integrity["problem"] = nullptr;
  return integrity;
}

}  // namespace kelvane::cmd
