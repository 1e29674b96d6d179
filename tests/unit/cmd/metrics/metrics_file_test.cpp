#include "cmd/metrics/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace kelvane::cmd {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

MetricsRun backupRun(int exitStatus, std::int64_t at) {
  MetricsRun run{.command = "backup", .database = "control", .ended = system_clock::time_point(seconds(at))};
  run.durationSeconds = 12.5;
  run.exitStatus = exitStatus;
  if (exitStatus == 0) {
    run.archiveBytes = 4096;
    run.documents = 300;
  }
  return run;
}

TEST(MetricsFileTest, ASuccessSetsEverySeriesOfItsCommandAndDatabase) {
  EXPECT_EQ(metricsText("", backupRun(0, 1700000000)),
            "# HELP kelvanectl_last_run_timestamp_seconds Unix time the last run of the command ended.\n"
            "# TYPE kelvanectl_last_run_timestamp_seconds gauge\n"
            "kelvanectl_last_run_timestamp_seconds{command=\"backup\",database=\"control\"} 1700000000\n"
            "# HELP kelvanectl_last_run_duration_seconds How long the last run of the command took.\n"
            "# TYPE kelvanectl_last_run_duration_seconds gauge\n"
            "kelvanectl_last_run_duration_seconds{command=\"backup\",database=\"control\"} 12.5\n"
            "# HELP kelvanectl_last_run_exit_status Exit status of the last run of the command; 0 is a success.\n"
            "# TYPE kelvanectl_last_run_exit_status gauge\n"
            "kelvanectl_last_run_exit_status{command=\"backup\",database=\"control\"} 0\n"
            "# HELP kelvanectl_last_success_timestamp_seconds Unix time the last successful run of the command "
            "ended.\n"
            "# TYPE kelvanectl_last_success_timestamp_seconds gauge\n"
            "kelvanectl_last_success_timestamp_seconds{command=\"backup\",database=\"control\"} 1700000000\n"
            "# HELP kelvanectl_last_success_archive_bytes Size of the archive of the last successful run.\n"
            "# TYPE kelvanectl_last_success_archive_bytes gauge\n"
            "kelvanectl_last_success_archive_bytes{command=\"backup\",database=\"control\"} 4096\n"
            "# HELP kelvanectl_last_success_documents Documents in the archive of the last successful run.\n"
            "# TYPE kelvanectl_last_success_documents gauge\n"
            "kelvanectl_last_success_documents{command=\"backup\",database=\"control\"} 300\n");
}

TEST(MetricsFileTest, AFailureKeepsTheLastSuccessAndOtherCommandsSeries) {
  MetricsRun verify{.command = "verify", .database = "a\"b\\c\nd", .ended = system_clock::time_point(seconds(5))};
  const std::string before = metricsText(metricsText("", backupRun(0, 1700000000)), verify);
  const std::string after = metricsText(before, backupRun(1, 1700003600));
  EXPECT_NE(after.find("kelvanectl_last_run_timestamp_seconds{command=\"backup\",database=\"control\"} 1700003600\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("kelvanectl_last_run_exit_status{command=\"backup\",database=\"control\"} 1\n"),
            std::string::npos);
  EXPECT_NE(after.find("kelvanectl_last_success_timestamp_seconds{command=\"backup\",database=\"control\"} "
                       "1700000000\n"),
            std::string::npos);
  EXPECT_NE(after.find("kelvanectl_last_success_archive_bytes{command=\"backup\",database=\"control\"} 4096\n"),
            std::string::npos);
  EXPECT_NE(after.find("kelvanectl_last_run_timestamp_seconds{command=\"verify\",database=\"a\\\"b\\\\c\\nd\"} 5\n"),
            std::string::npos)
      << after;
  // Written again from its own text, the file says the same.
  EXPECT_EQ(metricsText(after, backupRun(1, 1700003600)), after);
}

TEST(MetricsFileTest, TheFileIsReplacedWholeAndReadableByTheExporter) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "kelvanectl.prom").string();
  ASSERT_TRUE(writeMetricsFile(path, backupRun(0, 1700000000)));
  ASSERT_TRUE(writeMetricsFile(path, backupRun(1, 1700003600)));
  const std::vector<std::uint8_t> bytes = testing::readFile(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("kelvanectl_last_success_documents{command=\"backup\",database=\"control\"} 300\n"),
            std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644U);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file is left";

  const Status missing = writeMetricsFile((dir.path() / "no" / "such.prom").string(), backupRun(0, 1));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("metrics file: create "), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace kelvane::cmd
