/*
 * Checks that createExtractionDirectory draws a new number when a directory name is taken, and
 * that it stops with an error when no draw gives a free one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "backup/archive/extraction.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ExtractionDirectory, DrawsAgainOnAClash) {
  TempDir parent;
  fs::create_directory(parent.path() / "kelvane-restore-7");
  // Both 7s clash with the directory made above, so the third draw names the result; at() would
  // throw on a fourth.
  std::vector<std::uint32_t> draws{7, 7, 4294967295u};
  std::size_t next = 0;
  const Result<fs::path> dir = createExtractionDirectory(parent.path(), [&] { return draws.at(next++); });
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_EQ(*dir, parent.path() / "kelvane-restore-4294967295");
  EXPECT_EQ(next, 3u);

  int attempts = 0;
  // This generator only ever gives the taken name, so the bound on attempts is what ends the call.
  const Result<fs::path> none = createExtractionDirectory(parent.path(), [&] {
    ++attempts;
    return 7u;
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(attempts, 10000);
  EXPECT_EQ(none.error().text(), "mkdir " + (parent.path() / "kelvane-restore-7").string() + ": File exists");
}

}  // namespace
}  // namespace kelvane::backup
