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

}  // namespace kelvane::cmd
