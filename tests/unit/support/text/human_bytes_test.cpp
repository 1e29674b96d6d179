/*
 * Checks that byte counts are shown in the unit that fits, with one decimal from KB upwards, and
 * that negative ones stay in plain bytes.
 */
#include "support/text/human_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelvane {
namespace {

TEST(HumanBytes, PicksTheUnitOnTheIntegerQuotient) {
  // The unit is chosen before rounding: 1048575 / 1024 is 1023 in integers, which keeps it in KB,
  // though 1023.999 then prints as 1024.0.
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {-5, "-5 B"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // an exact tie goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {3072, "3.0 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1258291, "1.2 MB"},
      {5368709120, "5.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1.0 PB"},
      {1152921504606846975, "1024.0 PB"},  // 2^60 - 1
      {1152921504606846976, "1024.0 PB"},  // 2^60: no unit beyond P
      {std::numeric_limits<std::int64_t>::max(), "8192.0 PB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanBytes(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace kelvane
