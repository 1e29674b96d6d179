/*
 * Writes a finished verify report as labelled lines, the archive and key findings apart from the
 * live probe. The archive line consults nothing in the report, so it belongs only after the checks
 * have passed.
 */
#include "cmd/verify_findings.h"

#include "cmd/report_line.h"
#include "support/text/quote.h"

namespace kelvane::cmd {

void printKeyFindings(std::ostream& out, const backup::VerifyReport& report) {
  reportLine(out, "Archive", "intact, every member matches its checksum");
  // The archive's fingerprint is whatever text its manifest holds.
  if (report.archiveFingerprint) reportLine(out, "Archive key", escapeControls(*report.archiveFingerprint));
  if (report.yourFingerprint) reportLine(out, "Your key", *report.yourFingerprint);
  if (report.keyMatch) reportLine(out, "Key match", "yes");
}

void printProbeFinding(std::ostream& out, const backup::VerifyReport& report, bool searched) {
  // Success is tested first, so FAILED means the probe ran without decrypting anything. An empty
  // database gets no line.
  if (report.probeDecrypted) {
    reportLine(out, "Live probe", "decrypted a value from " + report.probeCollection);
  } else if (report.probed) {
    reportLine(out, "Live probe", "FAILED against " + report.probeCollection);
  } else if (searched && !report.databaseEmpty) {
    reportLine(out, "Live probe", "skipped; this database stores no ciphertext yet");
  }
}

}  // namespace kelvane::cmd
