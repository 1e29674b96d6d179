#include "mongo/bson_split.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::mongo {
namespace {

// A length field saying `declared`, padded with zero bytes up to `actual` bytes.
std::vector<std::uint8_t> declaring(std::int32_t declared, std::size_t actual) {
  std::vector<std::uint8_t> bytes(actual, 0);
  const auto raw = static_cast<std::uint32_t>(declared);
  for (std::size_t i = 0; i < 4 && i < actual; ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
  return bytes;
}

TEST(SplitBson, CutsTheFirstDocumentByItsDeclaredLength) {
  std::vector<std::uint8_t> bytes = declaring(5, 5);
  const std::vector<std::uint8_t> second = declaring(7, 7);
  bytes.insert(bytes.end(), second.begin(), second.end());

  const Result<BsonSplit> first = splitBson(bytes);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->document.size(), 5u);
  EXPECT_EQ(first->document.data(), bytes.data()) << "a document is a view, not a copy";
  EXPECT_EQ(first->rest.size(), 7u);

  const Result<BsonSplit> last = splitBson(first->rest);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->document.size(), 7u);
  EXPECT_TRUE(last->rest.empty());
}

TEST(SplitBson, RefusesWhatCannotBeADocument) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one trailing byte", {0x05}, "truncated BSON: 1 trailing bytes"},
      {"three trailing bytes", {0x05, 0, 0}, "truncated BSON: 3 trailing bytes"},
      {"length of the length field alone", declaring(4, 8), "BSON document declares length 4 with 8 bytes remaining"},
      {"zero length", declaring(0, 6), "BSON document declares length 0 with 6 bytes remaining"},
      {"negative length", declaring(-1, 6), "BSON document declares length -1 with 6 bytes remaining"},
      {"longer than what is left", declaring(300, 120), "BSON document declares length 300 with 120 bytes remaining"},
  };
  for (const Case& c : cases) {
    const Result<BsonSplit> split = splitBson(c.bytes);
    ASSERT_FALSE(split) << c.what;
    EXPECT_EQ(split.error().text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kelvane::mongo
