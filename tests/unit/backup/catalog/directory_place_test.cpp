/*
 * Tests a Place backed by a directory, from openPlace through listing, reading, writing and
 * removing archives. An archive is created as a PendingArchive whose bytes sit under a ".partial"
 * name until publish gives them the final one; dropping it unpublished removes them. Removal takes
 * an entry from an earlier listing and must refuse if the file under that name is no longer the
 * same. The last test covers locateArchive, which splits a path into a place and a file name.
 */
#include "backup/open_place.h"
#include "backup/place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvane::backup {
namespace {

namespace fs = std::filesystem;

// The order of the listing is kept, so the comparisons below also check sorting.
std::vector<std::string> fileNames(const std::vector<ArchiveFile>& files) {
  std::vector<std::string> names;
  for (const ArchiveFile& file : files) names.push_back(file.fileName);
  return names;
}

// A failure is recorded here and null returned, since ASSERT cannot be used in a function that
// returns a value. Callers therefore assert the pointer before using it.
std::unique_ptr<Place> placeAt(const fs::path& path) {
  Result<std::unique_ptr<Place>> place = openPlace(path.string());
  EXPECT_TRUE(place) << place.error().text();
  return place ? std::move(*place) : nullptr;
}

// Passes a view of the text's own bytes without copying, so text must outlive the call.
Status writeText(PendingArchive& pending, std::string_view text) {
  return pending.out().write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads until the source reports 0 bytes. A failed read is recorded as a test failure and also
// ends the loop, which would otherwise spin on the error.
std::string readAll(ByteSource& source) {
  std::string text;
  std::uint8_t chunk[3];  // small, so that a read ends inside the file
  for (;;) {
    const Result<std::size_t> got = source.read(chunk);
    EXPECT_TRUE(got) << got.error().text();
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk), *got);
  }
}

// Backup's own files beside everything a backup directory may also hold.
class DirectoryPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(dir_.path() / "kelvane-backup-b-20261230T020000Z.tar.gz", "older");
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261231T020000Z.tar.gz", "newest!");
    testing::writeFile(dir_.path() / "kelvane-backup-b-20261231T020000Z.tar.gz", "same time");
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261231T030000Z.tar.gz.partial", "half");
    // Month 13: the digits fit the pattern but are no date, so the file is not a backup.
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261331T020000Z.tar.gz", "no such month");
    testing::writeFile(dir_.path() / "kelvane-backup-a-20261231T020000Z.tar.gz.bak", "a copy");
    testing::writeFile(dir_.path() / "notes.txt", "");
    // From here on the names are valid and only the file type is wrong. The links point at a
    // regular file, so the listing must judge the link itself and not its target.
    fs::create_directory(dir_.path() / "kelvane-backup-c-20261231T020000Z.tar.gz");
    fs::create_symlink("notes.txt", dir_.path() / "kelvane-backup-d-20261231T020000Z.tar.gz");
    fs::create_symlink("notes.txt", dir_.path() / "kelvane-backup-d-20261231T020000Z.tar.gz.partial");
  }

  const testing::TempDir dir_;
};

TEST_F(DirectoryPlaceTest, ListsOnlyBackupsRegularFilesNewestFirst) {
  const std::unique_ptr<Place> place = placeAt(dir_.path());
  ASSERT_TRUE(place);
  const Result<ArchiveListing> listing = place->list();
  ASSERT_TRUE(listing) << listing.error().text();
  // Newest first; the two archives with the same time come with b before a.
  EXPECT_EQ(fileNames(listing->archives), (std::vector<std::string>{"kelvane-backup-b-20261231T020000Z.tar.gz",
                                                                    "kelvane-backup-a-20261231T020000Z.tar.gz",
                                                                    "kelvane-backup-b-20261230T020000Z.tar.gz"}));
  EXPECT_EQ(listing->archives[1].bytes, 7);
  EXPECT_EQ(listing->archives[1].name.database, "a");
  // The identity tells one file from another, beyond its name. remove depends on it to notice a
  // file that was replaced after the listing.
  EXPECT_FALSE(listing->archives[1].identity.empty());
  EXPECT_NE(listing->archives[1].identity, listing->archives[0].identity);
  ASSERT_EQ(fileNames(listing->partials),
            (std::vector<std::string>{"kelvane-backup-a-20261231T030000Z.tar.gz.partial"}));
  EXPECT_EQ(listing->partials[0].name.database, "a");

  const Result<ArchiveListing> ofB = place->list("b");
  ASSERT_TRUE(ofB) << ofB.error().text();
  EXPECT_EQ(fileNames(ofB->archives), (std::vector<std::string>{"kelvane-backup-b-20261231T020000Z.tar.gz",
                                                                "kelvane-backup-b-20261230T020000Z.tar.gz"}));
  // The one partial belongs to a, so filtering by b leaves no partials either.
  EXPECT_TRUE(ofB->partials.empty());
}

TEST_F(DirectoryPlaceTest, RemovesWhatWasListedAndNothingElse) {
  const std::unique_ptr<Place> place = placeAt(dir_.path());
  ASSERT_TRUE(place);
  Result<ArchiveListing> listing = place->list();
  ASSERT_TRUE(listing);

  // The path may be moved away meanwhile; the directory listed is the one changed.
  const fs::path moved = dir_.path().string() + "-moved";
  // The place must keep hold of the directory it opened. The path now leads to a different
  // directory, where a file with a listed name is put as a decoy.
  fs::rename(dir_.path(), moved);
  fs::create_directory(dir_.path());
  testing::writeFile(dir_.path() / listing->archives[2].fileName, "a stranger's");
  ASSERT_TRUE(place->remove(listing->archives[2]));
  EXPECT_FALSE(fs::exists(moved / listing->archives[2].fileName));
  EXPECT_TRUE(fs::exists(dir_.path() / listing->archives[2].fileName));

  // An entry swapped for a directory since it was listed stays.
  fs::remove(moved / listing->archives[0].fileName);
  fs::create_directory(moved / listing->archives[0].fileName);
  // The name is still present, so remove must check the current type of the entry and not the one
  // it had when listed.
  const Status swapped = place->remove(listing->archives[0]);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().text().find("no longer a regular file"), std::string::npos) << swapped.error().text();
  EXPECT_TRUE(fs::is_directory(moved / listing->archives[0].fileName));

  // So does a file made anew under the listed name: a new backup's, say.
  const fs::path remade = moved / listing->archives[1].fileName;
  // The new file is regular and has the listed name, so neither of those checks would stop its
  // removal; only comparing it with what was listed does.
  fs::remove(remade);
  testing::writeFile(remade, "a new archive");
  const Status replaced = place->remove(listing->archives[1]);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is(kErrArchiveReplaced)) << replaced.error().text();
  // Messages name the path the place was opened by.
  EXPECT_EQ(replaced.error().text(), "remove " + (dir_.path() / listing->archives[1].fileName).string() +
                                         ": not the file that was listed; another took its name since, or it changed");
  EXPECT_TRUE(fs::exists(remade));

  // This one was removed above, so its name is now free in the renamed directory. The code tells
  // this case apart from a replaced file.
  const Status gone = place->remove(listing->archives[2]);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kErrNoSuchArchive));
  EXPECT_NE(gone.error().text().find("No such file or directory"), std::string::npos) << gone.error().text();
  // The renamed directory is a sibling of dir_.path(), so it is deleted here explicitly.
  fs::remove_all(moved);
}

TEST_F(DirectoryPlaceTest, OpensAnArchiveFromAnyOffset) {
  const std::unique_ptr<Place> place = placeAt(dir_.path());
  ASSERT_TRUE(place);
  Result<std::unique_ptr<ReadableFile>> file = place->open("kelvane-backup-a-20261231T020000Z.tar.gz");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ((*file)->size(), 7U);
  EXPECT_EQ((*file)->name(), (dir_.path() / "kelvane-backup-a-20261231T020000Z.tar.gz").string());
  // Streams at once, each from its own offset.
  Result<std::unique_ptr<ByteSource>> whole = (*file)->readFrom(0, ReadPace::kChecking);
  Result<std::unique_ptr<ByteSource>> tail = (*file)->readFrom(4, ReadPace::kChecking);
  Result<std::unique_ptr<ByteSource>> past = (*file)->readFrom(100, ReadPace::kChecking);
  ASSERT_TRUE(whole && tail && past);
  // The tail is read before the whole: if the streams shared one file position, the second would
  // start at the end and come back empty.
  EXPECT_EQ(readAll(**tail), "st!");
  EXPECT_EQ(readAll(**whole), "newest!");
  EXPECT_EQ(readAll(**past), "");
  // Closing twice succeeds, but a closed file gives out no more streams. The streams above are
  // drained before the first close.
  ASSERT_TRUE((*file)->close());
  EXPECT_TRUE((*file)->close());
  EXPECT_FALSE((*file)->readFrom(0, ReadPace::kChecking));

  // An archive given by name may be named otherwise, or be a link.
  EXPECT_TRUE(place->open("notes.txt"));
  const Result<std::unique_ptr<ReadableFile>> absent = place->open("kelvane-backup-z-20261231T020000Z.tar.gz");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(kErrNoSuchArchive));
  // Has a valid backup name but is a directory, so open must fail at once and not leave the error
  // to the first read.
  const Result<std::unique_ptr<ReadableFile>> directory = place->open("kelvane-backup-c-20261231T020000Z.tar.gz");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(),
            (dir_.path() / "kelvane-backup-c-20261231T020000Z.tar.gz").string() + ": Is a directory");
}

TEST(DirectoryPlace, PublishesAnArchiveOnlyWhenComplete) {
  const testing::TempDir dir;
  const std::unique_ptr<Place> place = placeAt(dir.path());
  ASSERT_TRUE(place);
  const std::string name = "kelvane-backup-db-20270101T000000Z.tar.gz";
  Result<std::unique_ptr<PendingArchive>> pending = place->create(name);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_TRUE(writeText(**pending, "archive bytes"));
  // Listed in the middle of writing: the bytes already exist under the scratch name, so they show
  // among the partials and not as an archive.
  Result<ArchiveListing> listing = place->list();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->archives.empty());
  EXPECT_EQ(fileNames(listing->partials), std::vector<std::string>{name + ".partial"});
  EXPECT_EQ((*pending)->scratchPath(), dir.path() / (name + ".partial"));

  // A second writer of the same name is refused while the first writes.
  const Result<std::unique_ptr<PendingArchive>> second = place->create(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kErrArchiveExists));

  ASSERT_TRUE((*pending)->publish());
  // After publishing there is no scratch file left to name, which the empty path expresses.
  EXPECT_TRUE((*pending)->scratchPath().empty());
  // Destroying a PendingArchive normally deletes its bytes; publishing must have ended that duty.
  pending->reset();  // a published archive stays
  listing = place->list();
  ASSERT_TRUE(listing);
  EXPECT_EQ(fileNames(listing->archives), std::vector<std::string>{name});
  EXPECT_TRUE(listing->partials.empty());
  const std::vector<std::uint8_t> bytes = testing::readFile(dir.path() / name);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "archive bytes");

  // Now the finished archive itself blocks the name, with the same error code as a write in
  // progress.
  const Result<std::unique_ptr<PendingArchive>> taken = place->create(name);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(kErrArchiveExists));
}

TEST(DirectoryPlace, PublishNeverReplacesAndDiscardLeavesNothing) {
  const testing::TempDir dir;
  const std::unique_ptr<Place> place = placeAt(dir.path());
  ASSERT_TRUE(place);
  const std::string name = "kelvane-backup-db-20270101T000000Z.tar.gz";
  Result<std::unique_ptr<PendingArchive>> pending = place->create(name);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(writeText(**pending, "newer"));
  // The final name is taken after create has succeeded, so a check made only in create would miss
  // it. publish has to refuse by itself, and the earlier content must survive.
  testing::writeFile(dir.path() / name, "earlier");
  const Status published = (*pending)->publish();
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().is(kErrArchiveExists));
  const std::vector<std::uint8_t> kept = testing::readFile(dir.path() / name);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
  // A failed publish leaves the object owning its scratch file, so destroying it still cleans up.
  pending->reset();
  EXPECT_FALSE(fs::exists(dir.path() / (name + ".partial")));

  // Dropped unpublished, the bytes go; a file another writer made under the
  // scratch name since stays.
  Result<std::unique_ptr<PendingArchive>> dropped = place->create("kelvane-backup-db-20270102T000000Z.tar.gz");
  ASSERT_TRUE(dropped);
  // Copied, so that the path can be checked after the object has given up its scratch file.
  const fs::path scratch = (*dropped)->scratchPath();
  fs::remove(scratch);
  testing::writeFile(scratch, "another backup's");
  (*dropped)->discard();
  EXPECT_TRUE(fs::exists(scratch));
  fs::remove(scratch);
  Result<std::unique_ptr<PendingArchive>> abandoned = place->create("kelvane-backup-db-20270103T000000Z.tar.gz");
  ASSERT_TRUE(abandoned);
  const fs::path abandonedScratch = (*abandoned)->scratchPath();
  // Destruction without publish or discard has the same effect as discard.
  abandoned->reset();
  EXPECT_FALSE(fs::exists(abandonedScratch));
}

TEST(DirectoryPlace, OpenFailsNamingThePath) {
  const testing::TempDir dir;
  testing::writeFile(dir.path() / "file", "");
  // A missing path and a path to a regular file get different messages but share one error code,
  // kErrNoSuchPlace.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir.path() / "absent", "directory \"" + (dir.path() / "absent").string() + "\" does not exist"},
      {dir.path() / "file", "\"" + (dir.path() / "file").string() + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    const Result<std::unique_ptr<Place>> opened = openPlace(c.path.string());
    ASSERT_FALSE(opened) << c.path;
    EXPECT_TRUE(opened.error().is(kErrNoSuchPlace));
    EXPECT_EQ(opened.error().text(), c.error);
  }
  // An empty location is refused with its own message and not taken to mean the current directory.
  const Result<std::unique_ptr<Place>> unnamed = openPlace("");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(), "no place named: the location is empty");
}

TEST(DirectoryPlace, PathsNameTheFileAsMessagesShouldShowIt) {
  const testing::TempDir dir;
  // Opened as "<dir>/./", with a needless dot and a trailing slash; pathOf must still give plain
  // "<dir>/a".
  const std::unique_ptr<Place> place = placeAt(dir.path() / "." / "");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->pathOf("a"), (dir.path() / "a").string());
  // The newline comes out as a backslash and an n, so the result is for display and may differ
  // from the real path.
  EXPECT_EQ(place->pathOf("a\nb"), (dir.path() / "a\\nb").string());
}

TEST(LocateArchive, TellsAPlaceFromAnArchiveInOne) {
  const testing::TempDir dir;
  testing::writeFile(dir.path() / "x.tar.gz", "bytes");
  Result<ArchiveLocation> place = locateArchive(dir.path().string());
  ASSERT_TRUE(place) << place.error().text();
  // An empty fileName is how the result says that the path is a place itself and not an archive in
  // one.
  EXPECT_TRUE(place->fileName.empty());
  Result<ArchiveLocation> file = locateArchive((dir.path() / "x.tar.gz").string());
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->fileName, "x.tar.gz");
  // The two parts fit together: opening fileName in the returned place reaches the file, and its
  // name is the full path given at the start.
  Result<std::unique_ptr<ReadableFile>> opened = file->place->open(file->fileName);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)->name(), (dir.path() / "x.tar.gz").string());
  // The parent directory exists, yet a missing last component is an error here and not a location
  // with a name still to be created.
  const Result<ArchiveLocation> absent = locateArchive((dir.path() / "y.tar.gz").string());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), (dir.path() / "y.tar.gz").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kelvane::backup
