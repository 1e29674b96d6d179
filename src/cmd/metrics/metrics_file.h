#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error/error.h"

namespace kelvane::cmd {

// What one run of a command tells its metrics file.
struct MetricsRun {
  std::string command;   // "backup", "verify", "drill", "list"
  std::string database;  // "" when the run names none
  std::chrono::system_clock::time_point ended{};
  double durationSeconds = 0;
  int exitStatus = 0;  // 0 is a success
  // Kept from the last success when this run failed; only what the command
  // measures is given.
  std::optional<std::uint64_t> archiveBytes{};
  std::optional<std::uint64_t> documents{};
  std::optional<double> restoreSeconds{};           // drill
  std::optional<double> documentsPerSecond{};       // drill
  std::optional<double> newestArchiveAgeSeconds{};  // list --max-age
};

// The file at `path`, in the text format the Prometheus node exporter reads
// from its textfile directory, with the series of this run's command and
// database set from `run`; the series of other commands and databases in
// the file it replaces stay as they were, and so, when the run failed, do
// the values of this one's last success (its time, the archive's bytes and
// documents, the drill's figures), read back from that file. Written beside
// the path and renamed over it, so that a reader sees the old file or the
// new one, whole.
Status writeMetricsFile(const std::string& path, const MetricsRun& run);

// The text writeMetricsFile writes, from the text of the file it replaces
// ("" for none).
std::string metricsText(std::string_view previous, const MetricsRun& run);

}  // namespace kelvane::cmd
