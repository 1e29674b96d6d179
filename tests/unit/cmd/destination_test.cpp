#include "cmd/destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "backup/place.h"
#include "support/test_support.h"

namespace kelvane::cmd {
namespace {

namespace fs = std::filesystem;

const std::regex kNamePattern(R"(kelvane-backup-db-\d{8}T\d{6}Z\.tar\.gz)");

Status writeText(Destination& dest, std::string_view text) {
  return dest.out().write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(BackupDestination, NormalisesTheFinalPath) {
  const testing::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directory(dir.path() / "sub");
  const struct {
    std::string out;
    std::string expectedDirectory;
  } cases[] = {
      {root, root + "/"},
      {root + "//sub/./", root + "/sub/"},
      {root + "/./sub//.", root + "/sub/"},
      {root + "/sub/../sub", root + "/sub/../sub/"},
  };
  for (const auto& c : cases) {
    Result<BackupDestination> created = backupDestination(c.out, "db");
    ASSERT_TRUE(created) << created.error().text();
    const std::string& label = created->label;
    ASSERT_TRUE(label.starts_with(c.expectedDirectory)) << c.out << " gave " << label;
    EXPECT_TRUE(std::regex_match(label.substr(c.expectedDirectory.size()), kNamePattern)) << label;
  }
}

TEST(BackupDestination, FileAppearsUnderItsNameOnlyWhenCommitted) {
  const testing::TempDir dir;
  Result<BackupDestination> created = backupDestination(dir.path().string(), "control");
  ASSERT_TRUE(created) << created.error().text();
  const std::string final = created->label;
  const std::string partial = final + ".partial";

  struct stat info {};
  ASSERT_EQ(stat(partial.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(writeText(*created->dest, "archive bytes"));
  EXPECT_FALSE(fs::exists(final));

  ASSERT_TRUE(created->dest->commit());
  created->dest.reset();  // a committed archive is not cleaned up
  EXPECT_FALSE(fs::exists(partial));
  const std::vector<std::uint8_t> bytes = testing::readFile(final);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "archive bytes");
}

// The archive already there is the one an operator may rely on: a commit
// that finds its name taken fails, keeps it as it was and removes its own.
TEST(BackupDestination, CommitNeverReplacesAnEarlierArchiveOfTheSameName) {
  const testing::TempDir dir;
  Result<BackupDestination> created = backupDestination(dir.path().string(), "control");
  ASSERT_TRUE(created);
  testing::writeFile(created->label, std::string_view("older archive"));
  struct stat before {};
  ASSERT_EQ(stat(created->label.c_str(), &before), 0);
  ASSERT_TRUE(writeText(*created->dest, "newer"));

  const Status committed = created->dest->commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().is(backup::kErrArchiveExists));
  EXPECT_EQ(committed.error().text(), "archive \"" + created->label +
                                          "\" already exists: a backup of the same database made it in the same "
                                          "second, and it is kept; run the backup again, or pass another --out");
  created->dest.reset();
  EXPECT_FALSE(fs::exists(created->label + ".partial"));
  const std::vector<std::uint8_t> bytes = testing::readFile(created->label);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "older archive");
  struct stat after {};
  ASSERT_EQ(stat(created->label.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(BackupDestination, AbandonedArchiveLeavesNothing) {
  const testing::TempDir dir;
  {
    Result<BackupDestination> created = backupDestination(dir.path().string(), "control");
    ASSERT_TRUE(created);
    ASSERT_TRUE(writeText(*created->dest, "half an archive"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(BackupDestination, RefusesWhatItCannotCreate) {
  const testing::TempDir dir;
  // Another backup of the same database within the same second, still
  // running; tried again should the clock pass a second in between.
  for (int attempt = 0;; ++attempt) {
    Result<BackupDestination> first = backupDestination(dir.path().string(), "control");
    ASSERT_TRUE(first);
    const Result<BackupDestination> second = backupDestination(dir.path().string(), "control");
    if (second && attempt < 3) continue;
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(backup::kErrArchiveExists));
    EXPECT_EQ(second.error().text(), "archive \"" + first->label + "\" is being written: \"" + first->label +
                                         ".partial\" exists, from another backup of the same database started in "
                                         "the same second; run the backup again, or pass another --out");
    break;
  }

  const std::string missing = (dir.path() / "missing").string();
  const Result<BackupDestination> nowhere = backupDestination(missing, "control");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "directory \"" + missing + "\" does not exist");
  EXPECT_FALSE(fs::exists(missing));

  const Result<BackupDestination> escaping = backupDestination(dir.path().string(), "../escape");
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().text(), R"(database name "../escape" cannot be part of a file name)");
}

TEST(CheckOut, RefusesWhatCanBeToldBeforeConnecting) {
  const testing::TempDir dir;
  const std::string file = (dir.path() / "a-file").string();
  testing::writeFile(file, "not a directory");
  const std::string missing = (dir.path() / "missing").string();
  const struct {
    std::string out;
    bool terminal;
    std::string error;  // empty: accepted
  } cases[] = {
      {dir.path().string(), false, ""},
      {dir.path().string(), true, ""},  // a file is written, whatever standard output is
      {"-", false, ""},
      {"-", true, "refusing to write the archive to a terminal; redirect standard output or pass --out DIR"},
      {"", false, "--out is empty: pass a directory, or - for standard output"},
      {missing, false, "output directory \"" + missing + "\" does not exist"},
      {missing + "/deeper", false, "output directory \"" + missing + "/deeper\" does not exist"},
      {file, false, "output \"" + file + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    const Status checked = checkOut(c.out, c.terminal);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.out << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.out;
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvane::cmd
