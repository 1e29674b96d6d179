#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "cmd/report/json_document.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// What a backup run came to, for its document: filled in as the run goes, so
// that a failure reports as much as was known.
struct BackupSummary {
  std::string archive;  // the final path; empty when streamed or not yet chosen
  bool streamed = false;
  std::int64_t size = 0;  // bytes written
  std::string database;
  std::optional<backup::Manifest> manifest;  // once the archive is complete
  std::vector<std::string> warnings;
};

Json backupJson(const BackupSummary& summary, const Status& status, double seconds);

}  // namespace kelvane::cmd
