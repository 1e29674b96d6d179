#include "backup/archive/member_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::backup {
namespace {

TEST(MemberName, CleansOrRefuses) {
  struct Case {
    std::string stored, name;  // no name: refused
  };
  const Case cases[] = {
      {"collections/keys.bson", "collections/keys.bson"},
      {"../../x", "x"},
      {"/etc/x", "etc/x"},
      {"a/../b", "b"},
      {"./a//b/./c/", "a/b/c"},
      {"a\\..\\..\\x", "a\\..\\..\\x"},  // a backslash is no separator here
      {"a/b/../../../c", "c"},
      {"", ""},
      {".", ""},
      {"/", ""},
      {"..", ""},
      {"a/..", ""},
      {"../..//.", ""},
  };
  for (const Case& c : cases) {
    const Result<std::string> name = memberName(c.stored);
    if (c.name.empty()) {
      ASSERT_FALSE(name.has_value()) << c.stored;
      EXPECT_EQ(name.error().text(), "archive member \"" + c.stored + "\" escapes the extraction directory");
    } else {
      ASSERT_TRUE(name.has_value()) << c.stored;
      EXPECT_EQ(*name, c.name);
    }
  }
}

}  // namespace
}  // namespace kelvane::backup
