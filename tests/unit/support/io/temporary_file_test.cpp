/*
 * Checks where temporary files go and that an unnamed one works as storage while its directory
 * stays empty.
 */
#include "support/io/temporary_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that was not set is removed again, not left as an empty string.
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied: the name must outlive this object, as the literals below do.
  const char* name_;
  std::optional<std::string> old_;
};

// A variable set to nothing is passed over, as mktemp passes it over.
TEST(TemporaryFile, EmptyTemporaryDirectoryVariableIsPassedOver) {
  const ScopedEnv tmpdir("TMPDIR", "");
  const ScopedEnv tmp("TMP", "/some/where");
  EXPECT_EQ(systemTemporaryDirectory(), "/some/where");
}

TEST(TemporaryFile, AnUnnamedFileLeavesNoEntryBehind) {
  testing::TempDir dir;
  const std::string data(3 << 20, 's');
  Result<UniqueFd> file = createUnnamedFile(dir.path());
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_EQ(::write(file->get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The file is still open here, so an empty directory means it has no name.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // One byte more than was written, so that pread would show a file that is too long; it reads
  // from offset 0, wherever the write left the position.
  std::string back(data.size() + 1, '\0');
  EXPECT_EQ(::pread(file->get(), back.data(), back.size(), 0), static_cast<ssize_t>(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);

  const Result<UniqueFd> missing = createUnnamedFile(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + (dir.path() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kelvane
