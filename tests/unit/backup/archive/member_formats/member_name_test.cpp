#include "backup/archive/member_formats/member_name.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/archive.h"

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

TEST(MemberName, ParsesWhatTheWriterNames) {
  struct Case {
    std::string member;
    MemberKind kind;
    std::string collection;
  };
  const Case cases[] = {
      {collectionMember("keys"), MemberKind::kCollection, "keys"},
      {indexMember("keys"), MemberKind::kIndexes, "keys"},
      {optionsMember("a.b/c"), MemberKind::kOptions, "a.b/c"},
      {collectionMember("caf\xc3\xa9.json"), MemberKind::kCollection, "caf\xc3\xa9.json"},
      {"manifest.json", MemberKind::kManifest, ""},
      {"collections/keys.json", MemberKind::kOther, ""},
      {"indexes/keys.bson", MemberKind::kOther, ""},
      {"collections", MemberKind::kOther, ""},
      {"a/manifest.json", MemberKind::kOther, ""},
      {"README", MemberKind::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const ParsedMember parsed = parseMember(c.member);
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.collection, c.collection);
  }
  EXPECT_EQ(collectionMember("keys"), "collections/keys.bson");
  EXPECT_EQ(indexMember("keys"), "indexes/keys.json");
  EXPECT_EQ(optionsMember("keys"), "options/keys.json");
}

}  // namespace
}  // namespace kelvane::backup
