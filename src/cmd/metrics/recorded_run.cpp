/*
 * Wraps a command's run so that its outcome lands in the metrics file, and supplies labels and
 * figures that go with it. recordedRun hands the run a MetricsRun to fill in, adds times and exit
 * status afterwards, and passes it to writeMetricsFile.
 */
#include "cmd/metrics/recorded_run.h"

#include <chrono>

#include "backup/archive_name.h"
#include "console/interrupt.h"

namespace kelvane::cmd {

void addMetricsFileFlag(CLI::App& app, std::string& path) {
  app.add_option("--metrics-file", path,
                 "write the run's outcome and figures to this file, in the text format of Prometheus' node "
                 "exporter (see docs/metrics.md)")
      ->type_name("PATH");
}

Status recordedRun(std::ostream& err, const std::string& path, MetricsRun metrics,
                   const std::function<Status(MetricsRun&)>& run) {
  // The steady clock measures the duration, since the wall clock may be set during a run; only the
  // end time comes from the wall clock.
  const auto start = std::chrono::steady_clock::now();
  Status status = run(metrics);
  if (path.empty()) return status;
  metrics.ended = std::chrono::system_clock::now();
  metrics.durationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int signal = console::interruptSignal();
  // Success wins over a signal that came too late to stop the run; a failure after SIGINT (2)
  // gives 130.
  metrics.exitStatus = status ? 0 : signal != 0 ? 128 + signal : 1;
  Status written = writeMetricsFile(path, metrics);
  if (written) return status;
  if (status) return written;
  err << "warning: " << written.error().text() << "\n" << std::flush;
  return status;
}

std::int64_t archivedDocuments(const backup::Manifest& manifest) {
  std::int64_t total = 0;
  for (const backup::CollectionEntry& entry : *manifest.collections) total += entry.documents;
  return total;
}

std::string archiveArgumentDatabase(std::string_view argument) {
  const std::size_t slash = argument.rfind('/');
  const std::optional<backup::ArchiveName> name =
      backup::parseArchiveName(slash == std::string_view::npos ? argument : argument.substr(slash + 1));
  return name ? name->database : "";
}

}  // namespace kelvane::cmd
