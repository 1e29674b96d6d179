#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "backup/manifest.h"
#include "cmd/metrics/metrics_file.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// Adds --metrics-file PATH, the same on every command that has it.
void addMetricsFileFlag(CLI::App& app, std::string& path);

// Runs `run` and, when `path` is not empty, records it in the metrics file
// there: its end, duration and exit status (128 + the signal for an
// interrupted run), and what `run` filled in of the figures. `metrics`
// comes with the command and database labels set. A metrics file that
// cannot be written fails a run that succeeded (a monitor would otherwise
// see a success as missing); after a failed run it is said in a warning on
// `err`, and the run's own error stays the verdict.
Status recordedRun(std::ostream& err, const std::string& path, MetricsRun metrics,
                   const std::function<Status(MetricsRun&)>& run);

// The documents the manifest records, views apart.
std::int64_t archivedDocuments(const backup::Manifest& manifest);

// The database an archive argument's own name gives ("x/kelvane-backup-
// control-20260101T000000Z.tar.gz" gives "control"), or "": the label of a
// verify or drill whose archive could not be read stays that of its
// successes.
std::string archiveArgumentDatabase(std::string_view argument);

}  // namespace kelvane::cmd
