/*
 * Merges one run's outcome into a metrics text file that several commands and databases share.
 * writeMetricsFile reads the old text, metricsText parses it into samples, sets or clears those
 * under this run's labels and prints them again, and the result goes to a temporary file that is
 * renamed over the old one. The label text is the key between runs, so what metricsText builds
 * must match byte for byte what parseSamples reads back. Samples under other labels pass through
 * as text, as long as kMetrics lists their metric.
 */
#include "cmd/metrics/metrics_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>

#include "support/error/os_error.h"
#include "support/io/fd_sink.h"
#include "support/io/fd_source.h"
#include "support/io/unique_fd.h"

namespace kelvane::cmd {
namespace {

// Each metric of the file, in the order written, with what it measures; a
// success metric keeps its last value through failed runs.
struct Metric {
  std::string_view name;
  // Goes into the # HELP line as it stands, so it has to stay on one line.
  std::string_view help;
  bool ofSuccess;
};

// A name here must be spelled as in valuesOf, since metricsText looks values up by it. A metric
// missing from this table is not written, and its old samples are dropped with the next write.
constexpr std::array kMetrics{
    Metric{"kelvanectl_last_run_timestamp_seconds", "Unix time the last run of the command ended.", false},
    Metric{"kelvanectl_last_run_duration_seconds", "How long the last run of the command took.", false},
    Metric{"kelvanectl_last_run_exit_status", "Exit status of the last run of the command; 0 is a success.", false},
    Metric{"kelvanectl_last_success_timestamp_seconds", "Unix time the last successful run of the command ended.",
           true},
    Metric{"kelvanectl_last_success_archive_bytes", "Size of the archive of the last successful run.", true},
    Metric{"kelvanectl_last_success_documents", "Documents in the archive of the last successful run.", true},
    Metric{"kelvanectl_drill_restore_seconds", "Time the last successful drill took to restore the archive.", true},
    Metric{"kelvanectl_drill_documents_per_second", "Documents restored per second by the last successful drill.",
           true},
    Metric{"kelvanectl_newest_archive_age_seconds", "Age of the newest archive the last list --max-age found.", true},
};

// A label value as the format quotes it.
std::string escapeLabel(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      // A raw line break would split the sample in two, and parseSamples reads line by line.
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Samples by metric name, then by label text ("{command=...}").
using Samples = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The samples of a file this program wrote; comments and lines of any other
// form are passed over.
Samples parseSamples(std::string_view text) {
  Samples samples;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its line break; emptying the text then ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t open = line.find('{');
    // The label text ends at the last "} ", since values may hold braces.
    const std::size_t close = line.rfind("} ");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    // From m{command="backup"} 5 this stores metric m, the label text with both braces, and the
    // value 5, which stays text so that rewriting it cannot change its digits. A repeated line
    // overwrites the earlier one.
    samples[std::string(line.substr(0, open))][std::string(line.substr(open, close + 1 - open))] =
        std::string(line.substr(close + 2));
  }
  return samples;
}

// fmt prints the shortest digits that read back as the same double, so 2.5 stays 2.5.
std::string number(double value) { return fmt::format("{}", value); }

// The values this run gives, by metric name.
std::map<std::string_view, std::string> valuesOf(const MetricsRun& run) {
  const double ended = std::chrono::duration<double>(run.ended.time_since_epoch()).count();
  std::map<std::string_view, std::string> values{
      {"kelvanectl_last_run_timestamp_seconds", number(ended)},
      {"kelvanectl_last_run_duration_seconds", number(run.durationSeconds)},
      {"kelvanectl_last_run_exit_status", std::to_string(run.exitStatus)},
  };
  // After a failure, figures the run had already filled in are left out as well, which lets
  // metricsText keep those of the last success.
  if (run.exitStatus != 0) return values;
  values["kelvanectl_last_success_timestamp_seconds"] = number(ended);
  // Tests whether the figure is set, not its value: a measured 0 is written.
  if (run.archiveBytes) values["kelvanectl_last_success_archive_bytes"] = std::to_string(*run.archiveBytes);
  if (run.documents) values["kelvanectl_last_success_documents"] = std::to_string(*run.documents);
  if (run.restoreSeconds) values["kelvanectl_drill_restore_seconds"] = number(*run.restoreSeconds);
  if (run.documentsPerSecond) values["kelvanectl_drill_documents_per_second"] = number(*run.documentsPerSecond);
  if (run.newestArchiveAgeSeconds) {
    values["kelvanectl_newest_archive_age_seconds"] = number(*run.newestArchiveAgeSeconds);
  }
  return values;
}

Result<std::string> readIfThere(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // No file yet reads as empty text, as on a first run. Other errors are passed on, since
    // carrying on with empty text would wipe the other commands' series.
    if (errno == ENOENT) return std::string();
    return fail(osError("open", path, errno));
  }
  FdSource source(fd.get(), path);
  std::string text;
  std::array<std::uint8_t, 4096> buffer{};
  while (true) {
    Result<std::size_t> got = source.read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

}  // namespace

std::string metricsText(std::string_view previous, const MetricsRun& run) {
  Samples samples = parseSamples(previous);
  // For command backup and database control this gives {command="backup",database="control"}; the
  // doubled braces are fmt's escape for single ones. Changing the order or the quoting would leave
  // old series in the file beside the new ones.
  const std::string labels =
      fmt::format("{{command=\"{}\",database=\"{}\"}}", escapeLabel(run.command), escapeLabel(run.database));
  const bool failed = run.exitStatus != 0;
  const std::map<std::string_view, std::string> values = valuesOf(run);
  std::string text;
  for (const Metric& metric : kMetrics) {
    // operator[] adds an empty series for a metric the old file lacks; the check for an empty
    // series below keeps it from printing a header with no samples.
    auto& series = samples[std::string(metric.name)];
    // The last_run metrics have a value on every run, so the else branch concerns success metrics
    // only. After a failed drill the old restore time stays; after a success with restoreSeconds
    // unset it is erased.
    if (const auto value = values.find(metric.name); value != values.end()) {
      series[labels] = value->second;
    } else if (!(metric.ofSuccess && failed)) {
      // A success that does not measure this leaves no stale value of it.
      series.erase(labels);
    }
    if (series.empty()) continue;
    text += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", metric.name, metric.help, metric.name);
    for (const auto& [sampleLabels, value] : series) text += fmt::format("{}{} {}\n", metric.name, sampleLabels, value);
  }
  return text;
}

Status writeMetricsFile(const std::string& path, const MetricsRun& run) {
  Result<std::string> previous = readIfThere(path);
  if (!previous) return fail(previous.error().context("metrics file"));
  const std::string text = metricsText(*previous, run);
  // In the target's own directory, because rename replaces a file in one step only within a file
  // system. mkostemp writes the final name into this string, so later messages and the unlink use
  // it.
  std::string tmp = path + ".XXXXXX";
  const UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("create", tmp, errno).context("metrics file"));
  FdSink sink(fd.get(), tmp);
  // The later steps run only while written holds no error, so the first failure is the one
  // reported and an incomplete file never reaches the rename.
  Status written = sink.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // Readable by the exporter, which seldom runs as the backup's user.
  if (written && ::fchmod(fd.get(), 0644) != 0) written = fail(osError("chmod", tmp, errno));
  // Synced before the rename, so that after a crash the path does not name a file whose contents
  // never reached the disk.
  if (written && ::fsync(fd.get()) != 0) written = fail(osError("sync", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(osError("rename", tmp, errno));
  if (!written) {
    (void)::unlink(tmp.c_str());
    return fail(written.error().context("metrics file"));
  }
  return {};
}

}  // namespace kelvane::cmd
