/*
 * Exercises ArchiveDirectory on real temporary directories. The fixture mixes proper backups with
 * lookalikes; one test checks what list keeps and in which order, another feeds listed entries
 * back to remove after the directory and its files have changed underneath. The remaining tests
 * cover the error from open and the way pathIn joins and escapes names.
 */
#include "backup/archive_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvane::backup {
namespace {

namespace fs = std::filesystem;

// Keeps the listing's order, so comparing the result checks sorting as well as content.
std::vector<std::string> fileNames(const std::vector<ArchiveFile>& files) {
  std::vector<std::string> names;
  for (const ArchiveFile& file : files) names.push_back(file.fileName);
  return names;
}

// Backup's own files beside everything a backup directory may also hold.
class ArchiveDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(dir_.path() / "kelvane-backup-b-20261230T020000Z.tar.gz", "older");
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261231T020000Z.tar.gz", "newest!");
    testing::writeFile(dir_.path() / "kelvane-backup-b-20261231T020000Z.tar.gz", "same time");
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261231T030000Z.tar.gz.partial", "half");
    // Has the right shape but month 13, so a match on the pattern of digits alone would wrongly
    // list it.
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261331T020000Z.tar.gz", "no such month");
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261231T020000Z.tar.gz.bak", "a copy");
    testing::writeFile(dir_.path() / "notes.txt", "");
    // The directory and the two links carry well-formed names; only their file type keeps them out
    // of the listing. A check that followed the links would see notes.txt, a regular file, and let
    // them in.
    fs::create_directory(dir_.path() / "kelvane-backup-c-20261231T020000Z.tar.gz");
    fs::create_symlink("notes.txt", dir_.path() / "kelvane-backup-d-20261231T020000Z.tar.gz");
    fs::create_symlink("notes.txt", dir_.path() / "kelvane-backup-d-20261231T020000Z.tar.gz.partial");
  }

  const testing::TempDir dir_;
};

TEST_F(ArchiveDirectoryTest, ListsOnlyBackupsRegularFilesNewestFirst) {
  const Result<ArchiveDirectory> dir = ArchiveDirectory::open(dir_.path().string());
  ASSERT_TRUE(dir) << dir.error().text();
  const Result<ArchiveListing> listing = dir->list();
  ASSERT_TRUE(listing) << listing.error().text();
  // Time decides first: both archives of 31 December precede the one of 30 December. The two with
  // equal times come with b before a.
  EXPECT_EQ(fileNames(listing->archives), (std::vector<std::string>{"kelvane-backup-b-20261231T020000Z.tar.gz",
                                                                    "kelvane-backup-a-20261231T020000Z.tar.gz",
                                                                    "kelvane-backup-b-20261230T020000Z.tar.gz"}));
  // The size of "newest!", the content written for this archive.
  EXPECT_EQ(listing->archives[1].bytes, 7);
  EXPECT_EQ(listing->archives[1].name.database, "a");
  // ASSERT, since partials[0] is read next and must exist.
  ASSERT_EQ(fileNames(listing->partials),
            (std::vector<std::string>{"kelvane-backup-a-20261231T030000Z.tar.gz.partial"}));
  EXPECT_EQ(listing->partials[0].name.database, "a");

  // The filter covers both lists: the only partial belongs to a, so none is left for b.
  const Result<ArchiveListing> ofB = dir->list("b");
  ASSERT_TRUE(ofB) << ofB.error().text();
  EXPECT_EQ(fileNames(ofB->archives), (std::vector<std::string>{"kelvane-backup-b-20261231T020000Z.tar.gz",
                                                                "kelvane-backup-b-20261230T020000Z.tar.gz"}));
  EXPECT_TRUE(ofB->partials.empty());
}

TEST_F(ArchiveDirectoryTest, RemovesWhatWasListedAndOnlyARegularFile) {
  const Result<ArchiveDirectory> dir = ArchiveDirectory::open(dir_.path().string());
  ASSERT_TRUE(dir);
  Result<ArchiveListing> listing = dir->list();
  ASSERT_TRUE(listing);

  // The path may be moved away meanwhile; the directory listed is the one changed.
  const fs::path moved = dir_.path().string() + "-moved";
  // From here dir_.path() names a new, empty directory, while dir still refers to the renamed one.
  // The file written below under a listed name would be the one lost if remove looked the path up
  // again.
  fs::rename(dir_.path(), moved);
  fs::create_directory(dir_.path());
  testing::writeFile(dir_.path() / listing->archives[2].fileName, "a stranger's");
  ASSERT_TRUE(dir->remove(listing->archives[2]));
  EXPECT_FALSE(fs::exists(moved / listing->archives[2].fileName));
  EXPECT_TRUE(fs::exists(dir_.path() / listing->archives[2].fileName));

  // An entry swapped for a directory since it was listed stays.
  fs::remove(moved / listing->archives[0].fileName);
  fs::create_directory(moved / listing->archives[0].fileName);
  // The listing still describes a regular file, so remove has to look at the entry as it is now
  // and not rely on what list saw.
  const Status swapped = dir->remove(listing->archives[0]);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().text().find("no longer a regular file"), std::string::npos) << swapped.error().text();
  EXPECT_TRUE(fs::is_directory(moved / listing->archives[0].fileName));

  // This entry was already removed above; a second removal is an error, not a silent success.
  const Status gone = dir->remove(listing->archives[2]);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("No such file or directory"), std::string::npos) << gone.error().text();
  // The renamed directory lies beside dir_.path(), not inside it, so the test deletes it itself.
  fs::remove_all(moved);
}

TEST(ArchiveDirectory, OpenFailsNamingThePath) {
  const testing::TempDir dir;
  testing::writeFile(dir.path() / "file", "");
  // One path that does not exist and one that is a regular file. Only the prefix with the path is
  // compared; the reason after it is left open.
  for (const fs::path& path : {dir.path() / "absent", dir.path() / "file"}) {
    const Result<ArchiveDirectory> opened = ArchiveDirectory::open(path.string());
    ASSERT_FALSE(opened) << path;
    EXPECT_TRUE(opened.error().text().starts_with("open directory " + path.string() + ": ")) << opened.error().text();
  }
}

TEST(PathIn, EscapesWhatTheDirectoryNamed) {
  // The current directory adds no prefix, a trailing slash is not doubled, and a newline in a name
  // becomes a backslash and an n, so the result stays on one line.
  EXPECT_EQ(pathIn(".", "a"), "a");
  EXPECT_EQ(pathIn("/d/", "a"), "/d/a");
  EXPECT_EQ(pathIn("/d", "a\nb"), "/d/a\\nb");
}

}  // namespace
}  // namespace kelvane::backup
