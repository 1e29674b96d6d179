#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "backup/restore.h"
#include "cmd/report/json_document.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// What a restore run came to. `changed` is what the restore reports it left
// in the target, in full after a failure too.
struct RestoreSummary {
  std::string archive;
  std::string database;
  std::optional<backup::Manifest> manifest;  // once the archive is open
  std::vector<backup::RestoredCollection> changed;
  std::vector<std::string> warnings;
};

Json restoreJson(const RestoreSummary& summary, const Status& status, double seconds);

// What a dry run came to: the restore's summary, nothing changed, and the
// plan once the target was read.
struct RestorePlanSummary {
  RestoreSummary restore;
  std::string server;  // the hosts the connection string names; empty before one is read
  bool force = false;
  backup::RestorePlan plan;
};

// `plan` is null until the target was read; `ok` says the restore would go
// ahead.
Json restorePlanJson(const RestorePlanSummary& summary, const Status& status, double seconds);

// What the plan says the restore would do, as the text report and the
// document name it: "create", "drop_and_reload", "refused".
const char* actionName(backup::PlannedAction action);
// "identical", "reordered", "differs".
const char* contentName(backup::TargetContent content);

}  // namespace kelvane::cmd
