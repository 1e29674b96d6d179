#include "cmd/report/verify_findings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "cmd/report/report_line.h"
#include "support/text/quote.h"

namespace kelvane::cmd {

void printKeyFindings(std::ostream& out, const backup::VerifyReport& report) {
  reportLine(out, "Archive", "intact, every member matches its checksum");
  // The archive's fingerprint is whatever text its manifest holds.
  if (report.archiveFingerprint) reportLine(out, "Archive key", escapeControls(*report.archiveFingerprint));
  if (report.yourFingerprint) reportLine(out, "Your key", *report.yourFingerprint);
  if (report.keyMatch) {
    reportLine(out, "Key match", "yes");
  } else if (report.archiveFingerprint && report.yourFingerprint) {
    reportLine(out, "Key match", "no");
  }
}

void printProbeFinding(std::ostream& out, const backup::VerifyReport& report, bool searched,
                       const ProbeSetting& setting) {
  const auto names = [&](bool decrypted) {
    return fmt::format("{}", fmt::join(backup::probedNames(report.probes, decrypted), ", "));
  };
  if (report.probeDecrypted) {
    reportLine(out, "Live probe", "decrypted a value from " + names(true));
  } else if (report.probed) {
    std::string line = "FAILED against " + names(false);
    // A key of another control plane is the likely cause then, not a bad archive.
    if (!setting.archiveDatabase.empty() && setting.database != setting.archiveDatabase) {
      line += fmt::format(" in {}, though the archive came from {}", escapeControls(setting.database),
                          escapeControls(setting.archiveDatabase));
    }
    // Some opening and some not is a key rotation left half done.
    if (const std::string opened = names(true); !opened.empty()) line += "; decrypted a value from " + opened;
    reportLine(out, "Live probe", line);
  } else if (report.databaseEmpty) {
    // A database with no collections at all is a problem of its own.
  } else if (searched) {
    reportLine(out, "Live probe", "skipped; this database stores no ciphertext yet");
  } else if (setting.connected && !report.keylessAccepted) {
    // --allow-no-key said there is no key to try, and its note says so.
    reportLine(out, "Live probe", "skipped; KEY_ENCRYPTION_KEY is not set, so there is no key to try");
  }
}

}  // namespace kelvane::cmd
