/*
 * Runs the same checks against two ways of renaming a file without replacing another, one function
 * per parameter value. Each test works in a temporary directory of its own, calls the function
 * through GetParam() and then looks at the names on disk. Both functions must leave the same files
 * and give the same kind of error.
 */
#include "support/io/rename_no_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using Rename = Status (*)(const std::string&, const std::string&);

class RenameNoReplaceTest : public ::testing::TestWithParam<Rename> {
 protected:
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  static std::string text(const std::string& file) {
    const std::vector<std::uint8_t> bytes = readFile(file);
    return {bytes.begin(), bytes.end()};
  }
  // A failed stat is reported here and gives 0, as the struct starts zeroed.
  static ino_t inode(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
  }

  TempDir dir_;
};

TEST_P(RenameNoReplaceTest, TakesAFreeName) {
  writeFile(path("a.partial"), "new");
  ASSERT_TRUE(GetParam()(path("a.partial"), path("a")));
  EXPECT_EQ(text(path("a")), "new");
  EXPECT_FALSE(fs::exists(path("a.partial")));
}

// The file already there is the archive an operator may depend on: neither its
// bytes nor its inode may change, and the newcomer stays for its owner to remove.
TEST_P(RenameNoReplaceTest, NeverReplacesAFileThatHoldsTheName) {
  writeFile(path("a.partial"), "new");
  writeFile(path("a"), "earlier");
  // Equal bytes alone would not show that the file was swapped for a copy; the inode does.
  const ino_t before = inode(path("a"));
  const Status status = GetParam()(path("a.partial"), path("a"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kErrNameTaken));
  EXPECT_EQ(status.error().text(), path("a") + ": file exists");
  EXPECT_EQ(text(path("a")), "earlier");
  EXPECT_EQ(inode(path("a")), before);
  EXPECT_EQ(text(path("a.partial")), "new");
}

TEST_P(RenameNoReplaceTest, AMissingSourceIsAnErrorOfItsOwn) {
  const Status status = GetParam()(path("gone"), path("a"));
  ASSERT_FALSE(status);
  // This sentinel tells a taken name from other failures, so a missing source must not carry it.
  EXPECT_FALSE(status.error().is(kErrNameTaken));
  EXPECT_FALSE(fs::exists(path("a")));
}

// Index 0 is renameNoReplace, so the names follow the order of Values: change both together.
INSTANTIATE_TEST_SUITE_P(BothWays, RenameNoReplaceTest, ::testing::Values(&renameNoReplace, &linkThenUnlink),
                         [](const auto& param) { return param.index == 0 ? "Rename" : "Link"; });

}  // namespace
}  // namespace kelvane
