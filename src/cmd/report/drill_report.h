#pragma once

#include <optional>
#include <string>

#include "backup/drill.h"
#include "backup/manifest.h"
#include "cmd/report/json_document.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// What a drill run came to, filled in as it goes, so that a run cut short
// reports as much as was known: where it stopped, and whether it left its
// scratch database.
struct DrillSummary {
  std::string archive;
  backup::SelectionRules rules{};            // --include and --exclude as given
  std::optional<backup::Manifest> manifest;  // once the archive is open
  std::optional<Error> unreadable;           // the archive could not be opened
  backup::DrillReport report;                // its database empty until one is chosen
  bool judged = false;                       // the drill ran to its verdict
};

// What a drill found: verify's findings, the restore with its duration, and
// how each collection came back; for a drill cut short, `status`'s error.
Json drillJson(const DrillSummary& summary, const Status& status);

}  // namespace kelvane::cmd
