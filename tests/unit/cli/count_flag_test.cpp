#include "cli/count_flag.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane::cli {
namespace {

TEST(CountFlag, TakesDecimalDigitsNamingAtLeastOne) {
  const struct {
    const char* value;
    unsigned count;  // 0: refused
  } cases[] = {
      {"1", 1},    {"4", 4},   {"0004", 4}, {"99999999999999999999", std::numeric_limits<unsigned>::max()},
      {"0", 0},    {"", 0},    {"-1", 0},   {"+4", 0},
      {" 4", 0},   {"4 ", 0},  {"4x", 0},   {"abc", 0},
      {"0x10", 0}, {"1e3", 0},
  };
  for (const auto& c : cases) {
    const Result<unsigned> count = parseCount(c.value);
    if (c.count == 0) {
      ASSERT_FALSE(count) << c.value;
      EXPECT_EQ(count.error().text(), "\"" + std::string(c.value) + "\" is not a positive integer");
    } else {
      ASSERT_TRUE(count) << c.value << ": " << count.error().text();
      EXPECT_EQ(*count, c.count) << c.value;
    }
  }
}

}  // namespace
}  // namespace kelvane::cli
