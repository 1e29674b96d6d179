#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/archive.h"

namespace kelvane::backup {
namespace {

namespace fs = std::filesystem;

TEST(SafeJoin, ConfinesOrRefuses) {
  const fs::path dir = "/tmp/kelvane-restore-1";
  struct Case {
    std::string name, joined;
  };
  const Case cases[] = {
      {"collections/keys.bson", "/tmp/kelvane-restore-1/collections/keys.bson"},
      {"../../x", "/tmp/kelvane-restore-1/x"},
      {"/etc/x", "/tmp/kelvane-restore-1/etc/x"},
      {"a/../b", "/tmp/kelvane-restore-1/b"},
      {"./a//b/./c/", "/tmp/kelvane-restore-1/a/b/c"},
      {"a\\..\\..\\x", "/tmp/kelvane-restore-1/a\\..\\..\\x"},  // a backslash is no separator here
      {"", ""},
      {".", ""},
      {"/", ""},
      {"..", ""},
      {"a/..", ""},
      {"../..//.", ""},
  };
  for (const Case& c : cases) {
    const Result<fs::path> joined = safeJoin(dir, c.name);
    if (c.joined.empty()) {
      ASSERT_FALSE(joined.has_value()) << c.name;
      EXPECT_EQ(joined.error().text(), "archive member \"" + c.name + "\" escapes the extraction directory");
    } else {
      ASSERT_TRUE(joined.has_value()) << c.name;
      EXPECT_EQ(joined->string(), c.joined);
    }
  }
  EXPECT_EQ(safeJoin("/tmp/dir/", "x").value(), "/tmp/dir/x");
}

}  // namespace
}  // namespace kelvane::backup
