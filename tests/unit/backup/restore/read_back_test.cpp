/*
 * Holds canonical digests to what they must ignore and what they must notice, then checks that a
 * member read as a stream yields the same digests, sorted. Expected digests come from digestOf
 * rather than written-out values, so the tests fix which documents count as equal, not the hash
 * itself.
 */
#include "backup/restore/read_back.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mongo/handles.h"
#include "support/io/memory_source.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::bsonFromJson;
using testing::concatenatedBson;

std::string digestOf(const std::string& json) { return canonicalDigest(*bsonFromJson(json)); }

TEST(CanonicalDigest, FieldOrderAsideAtEveryLevelButTypesKept) {
  EXPECT_EQ(digestOf(R"({"a": 1, "b": {"y": "t", "x": [1, 2]}})"),
            digestOf(R"({"b": {"x": [1, 2], "y": "t"}, "a": 1})"));
  // An array's order is its content.
  EXPECT_NE(digestOf(R"({"x": [1, 2]})"), digestOf(R"({"x": [2, 1]})"));
  // Equal as numbers, yet int32, double and int64 must stay apart, or a changed type would read
  // back as unchanged.
  EXPECT_NE(digestOf(R"({"a": {"$numberInt": "1"}})"), digestOf(R"({"a": {"$numberDouble": "1.0"}})"));
  EXPECT_NE(digestOf(R"({"a": {"$numberInt": "1"}})"), digestOf(R"({"a": {"$numberLong": "1"}})"));
}

TEST(MemberDigests, AreTheSortedDigestsOfEachDocument) {
  const std::vector<std::string> documents{R"({"t": 2, "m": "b"})", R"({"t": 1, "m": "a"})"};
  const std::string bytes = concatenatedBson(documents);
  MemorySource member(bytes, 7);  // in pieces that cut documents apart
  const Result<std::vector<std::string>> digests = memberDigests(member, {});
  ASSERT_TRUE(digests) << digests.error().text();
  std::vector<std::string> expected{digestOf(documents[0]), digestOf(documents[1])};
  // Digests sort unlike the documents they come from, so the expected list is sorted too.
  std::ranges::sort(expected);
  EXPECT_EQ(*digests, expected);
}

TEST(MemberDigests, ACutMemberIsAnError) {
  const std::string bytes = concatenatedBson({R"({"a": 1})", R"({"b": 2})"});
  // Each document takes 12 bytes, so 21 of 24 remain: the second declares 12 with 9 left.
  MemorySource member(std::string_view(bytes).substr(0, bytes.size() - 3));
  const Result<std::vector<std::string>> digests = memberDigests(member, {});
  ASSERT_FALSE(digests);
  EXPECT_EQ(digests.error().text(), "truncated BSON");
}

}  // namespace
}  // namespace kelvane::backup
