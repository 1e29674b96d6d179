#include "backup/archive/spilling_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/hash/sha256.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::TempDir;

// Documents of varied sizes, one larger than the pieces the file is written
// in, adding up to a few of those pieces.
std::vector<std::vector<std::uint8_t>> sampleDocuments() {
  std::vector<std::vector<std::uint8_t>> documents;
  for (int i = 0; i < 400; ++i) documents.emplace_back(static_cast<std::size_t>(1 + (i * 97) % 9000), std::uint8_t(i));
  documents.insert(documents.begin() + 200, std::vector<std::uint8_t>(1536 * 1024, 0xab));
  documents.emplace_back();  // an empty one adds to the count only
  return documents;
}

std::vector<std::string> entriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(SpillingBuffer, HoldsTheSameBytesAndDigestInMemoryOrInAFileThatNoNameLeadsTo) {
  const std::vector<std::vector<std::uint8_t>> documents = sampleDocuments();
  std::vector<std::uint8_t> joined;
  for (const auto& document : documents) joined.insert(joined.end(), document.begin(), document.end());

  struct Case {
    const char* what;
    std::size_t threshold;
    bool spills;
  };
  for (const Case& c : {Case{"held in memory", SpillingBuffer::kSpillThreshold, false},
                        Case{"spilled part way", 100 * 1024, true}, Case{"spilled at once", 0, true}}) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    {
      SpillingBuffer buffer(dir.path(), c.threshold);
      for (const auto& document : documents) ASSERT_TRUE(buffer.append(document));
      EXPECT_EQ(buffer.spilled(), c.spills);
      EXPECT_EQ(buffer.count(), static_cast<std::int64_t>(documents.size()));
      EXPECT_EQ(buffer.size(), joined.size());
      EXPECT_EQ(buffer.sha256Hex(), sha256Hex(joined));
      EXPECT_TRUE(entriesOf(dir.path()).empty()) << "the file has no name in the directory";

      std::vector<std::uint8_t> copied;
      ASSERT_TRUE(buffer.copyTo([&](std::span<const std::uint8_t> piece) {
        copied.insert(copied.end(), piece.begin(), piece.end());
        return Status();
      }));
      EXPECT_TRUE(copied == joined);
    }
    EXPECT_TRUE(entriesOf(dir.path()).empty());
  }
}

TEST(SpillingBuffer, ReportsADirectoryThatCannotTakeTheFileOnlyWhenSpilling) {
  const TempDir dir;
  const std::filesystem::path missing = dir.path() / "missing";
  SpillingBuffer buffer(missing, 10);
  ASSERT_TRUE(buffer.append(std::vector<std::uint8_t>(10, 1))) << "within the threshold nothing touches the disk";
  const Status spilled = buffer.append(std::vector<std::uint8_t>(1, 2));
  ASSERT_FALSE(spilled);
  EXPECT_EQ(spilled.error().text(), "open " + missing.native() + ": No such file or directory");
}

TEST(SpillingBuffer, CopyStopsAtTheFirstFailureOfItsTaker) {
  const TempDir dir;
  SpillingBuffer buffer(dir.path(), 0);
  ASSERT_TRUE(buffer.append(std::vector<std::uint8_t>(3 * 1024 * 1024, 7)));
  int calls = 0;
  const Status copied = buffer.copyTo([&](std::span<const std::uint8_t>) -> Status {
    ++calls;
    return fail("write archive: Broken pipe");
  });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "write archive: Broken pipe");
  EXPECT_EQ(calls, 1);
}

// The descriptor of the buffer's file, found by where it points: the file has
// no name, so the test has no other way in.
int spillFileIn(const std::filesystem::path& dir) {
  const std::string prefix = std::filesystem::canonical(dir).native() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.native().starts_with(prefix)) return std::stoi(entry.path().filename());
  }
  return -1;
}

// The member's header has promised every byte appended: a file cut short
// behind the buffer's back (a full or failing disk, another process) must
// fail the copy, not end the member early or wait for bytes that never come.
TEST(SpillingBuffer, CopyFailsWhenTheFileComesBackShort) {
  const TempDir dir;
  SpillingBuffer buffer(dir.path(), 0);
  ASSERT_TRUE(buffer.append(std::vector<std::uint8_t>(3 * 1024 * 1024, 7)));
  const int fd = spillFileIn(dir.path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1536 * 1024), 0);
  std::size_t taken = 0;
  const Status copied = buffer.copyTo([&](std::span<const std::uint8_t> piece) -> Status {
    // A copy that took the end of the file for an empty piece would go round for ever.
    if (piece.empty()) return fail("handed an empty piece");
    taken += piece.size();
    return Status();
  });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(),
            "read temporary file in " + dir.path().native() + ": 1572864 of 3145728 bytes came back");
  EXPECT_EQ(taken, 1536u * 1024);
}

}  // namespace
}  // namespace kelvane::backup
