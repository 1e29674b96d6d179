/*
 * Checks reading a duration from text and writing an age as text, which are not inverses: a single
 * unit is read, up to two are written.
 */
#include "support/text/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

using namespace std::chrono;

TEST(ParseDuration, TakesAnIntegerAndOneUnit) {
  const struct {
    const char* text;
    seconds expected;
  } cases[]{{"45s", 45s}, {"90m", 90min}, {"26h", 26h}, {"7d", days(7)}, {"2w", weeks(2)}, {"007d", days(7)}};
  for (const auto& c : cases) {
    const Result<seconds> parsed = parseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseDuration, RefusesWhatIsNotOne) {
  for (const char* text : {"", "7", "d", "0d", "-1d", "+1d", "1.5h", "1 d", "1D", "1y", "1h30m", "7days"}) {
    const Result<seconds> parsed = parseDuration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().text().find("as 26h or 7d"), std::string::npos) << parsed.error().text();
  }
  // This number fits in 64 bits, but not once multiplied by the 604800 seconds of a week; the next
  // one is too large before any multiplication.
  EXPECT_FALSE(parseDuration("99999999999999999w"));
  EXPECT_FALSE(parseDuration("99999999999999999999s"));
}

TEST(FormatAge, ShowsTheTwoLargestUnits) {
  // Smaller units are dropped, not rounded: 26h 59min gives 1d 2h. A second unit of zero is left
  // out, so 3600s is 1h, and a negative age shows as 0s.
  const struct {
    seconds age;
    const char* expected;
  } cases[]{{0s, "0s"},     {45s, "45s"},           {61s, "1m 1s"},  {3600s, "1h"},
            {26h, "1d 2h"}, {26h + 59min, "1d 2h"}, {days(8), "8d"}, {days(400) + 1h + 1s, "400d 1h"},
            {-5s, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatAge(c.age), c.expected) << c.age.count();
}

}  // namespace
}  // namespace kelvane
