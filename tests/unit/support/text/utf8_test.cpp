#include "support/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::utf8 {
namespace {

// Each boundary of the encoding on both sides: the last value a length may
// hold and the first it may not, so that an off-by-one in any bound shows.
TEST(Utf8, DecodesTheFrontSequenceOrRejectsItsFirstByte) {
  const struct {
    std::string bytes;
    char32_t rune;  // 0 with length 0: rejected
    std::size_t length;
  } cases[] = {
      {"a", U'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},  // just below the surrogates
      {"\xee\x80\x80", 0xE000, 3},  // just above them
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc3\xa9rest", 0xE9, 2},  // only the front sequence is read
      // Overlong forms: a value in more bytes than it needs.
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      // Surrogates, which UTF-8 never carries.
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      // Past U+10FFFF, and leads no sequence may start with.
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf7\xbf\xbf\xbf", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      // A continuation byte on its own.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      // Cut sequences: too few bytes, or a byte that is not a continuation.
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3"
       "a",
       0, 0},
      {"\xe2\x82"
       "a",
       0, 0},
      {"\xf0\x9f\x98\xc3\xa9", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeFront(c.bytes);
    if (c.length == 0) {
      EXPECT_FALSE(decoded.has_value()) << testing::PrintToString(c.bytes);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(static_cast<std::uint32_t>(decoded->rune), static_cast<std::uint32_t>(c.rune))
        << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded->length, c.length) << testing::PrintToString(c.bytes);
  }
}

// A terminal shows one cell per invalid byte, so a cut sequence counts as
// many characters as it has bytes, and the valid text after it is not eaten.
TEST(Utf8, CountsCodePointsAndEachInvalidByteAsOne) {
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xc3\xa9", 4},
      {"\xe6\x97\xa5\xe6\x9c\xac", 2},
      {"\xf0\x9f\x98\x80!", 2},
      {"\xe2\x82"
       "ab",
       4},
      {"\xc0\xaf", 2},
      {"\xed\xa0\x80", 3},
      {"x\xf0\x9f\x98", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characterCount(c.text), c.count) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace kelvane::utf8
