/*
 * Checks the path between RFC 3339 text, a timestamp and a calendar reading. A timestamp holds UTC
 * seconds since 1970, nanoseconds and the offset of the text it came from, so a moment can be
 * written back with its local clock. Parsing gives an empty optional on bad text, and formatting
 * fails on fields that the text form cannot express. The last test reads the system clock.
 */
#include "support/text/rfc3339.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kelvane {
namespace {

TEST(ParseRfc3339, ReadsDateTimeFractionAndOffset) {
  // An offset is taken off to get UTC and kept beside it: 06:05:06+02:00 and 00:00:06-04:05 are
  // both 04:05:06Z, with 7200 and -14700 as offsets. Fraction digits past the ninth do not count,
  // and the year 0 gives negative seconds.
  const struct {
    std::string text;
    Timestamp at;
  } cases[] = {
      {"1970-01-01T00:00:00Z", {0, 0, 0}},
      {"2024-02-29T23:59:59Z", {1709251199, 0, 0}},
      {"2025-03-01t04:05:06z", {1740801906, 0, 0}},
      {"2025-03-01T04:05:06.000000001Z", {1740801906, 1, 0}},
      {"2025-03-01T04:05:06.1234567891234Z", {1740801906, 123456789, 0}},
      {"2025-03-01T06:05:06+02:00", {1740801906, 0, 7200}},
      {"2025-03-01T00:00:06-04:05", {1740801906, 0, -(4 * 3600 + 5 * 60)}},
      {"2025-03-01T04:05:06-00:00", {1740801906, 0, 0}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999999999, 0}},
  };
  for (const auto& c : cases) {
    const std::optional<Timestamp> parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.at) << c.text;
  }
}

TEST(ParseRfc3339, RefusesOtherTexts) {
  // Days are checked against the month and year, so 29 February passes in 2024 and not in 2025. A
  // leap second is refused, as is a first digit that is full-width and not ASCII.
  for (const std::string text : {"",
                                 "2025-03-01",
                                 "2025-03-01T04:05:06",
                                 "2025-03-01 04:05:06Z",
                                 "2025-3-01T04:05:06Z",
                                 "2025-03-01T04:05:06.Z",
                                 "2025-03-01T04:05:06ZZ",
                                 "2025-03-01T04:05:06+0200",
                                 "2025-03-01T04:05:06+24:00",
                                 "2025-03-01T04:05:06+02:60",
                                 "2025-13-01T04:05:06Z",
                                 "2025-00-01T04:05:06Z",
                                 "2025-02-29T04:05:06Z",
                                 "2025-04-31T04:05:06Z",
                                 "2025-03-01T24:00:00Z",
                                 "2025-03-01T04:60:00Z",
                                 "2025-03-01T04:05:60Z",
                                 "+2025-03-01T04:05:06Z",
                                 "2025-03-01T04:05:06Z ",
                                 "２025-03-01T04:05:06Z"}) {
    EXPECT_FALSE(parseRfc3339(text)) << text;
  }
}

TEST(Rfc3339, FormatsWhatItParses) {
  // Seven fraction digits come back as seven and a whole second has no fraction, so trailing zeros
  // are not written.
  for (const std::string text :
       {"2025-03-01T04:05:06.1234567Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
        "1969-12-31T23:59:59.5-23:59", "2000-02-29T12:00:00+14:00"}) {
    const Result<std::string> formatted = formatRfc3339(parseRfc3339(text).value());
    ASSERT_TRUE(formatted) << text;
    EXPECT_EQ(*formatted, text);
  }
}

TEST(Rfc3339, RefusesOffsetsOfADayAndNanosOutOfRange) {
  // A day is one minute beyond the widest offset, 23:59, and a billion nanoseconds is already the
  // next second.
  EXPECT_FALSE(formatRfc3339({0, 0, 86400}));
  EXPECT_FALSE(formatRfc3339({0, 0, -86400}));
  EXPECT_FALSE(formatRfc3339({0, -1, 0}));
  EXPECT_FALSE(formatRfc3339({0, 1000000000, 0}));
}

TEST(CivilTime, ReadsTheClockAtTheMomentsOwnOffsetOrUtc) {
  const Timestamp local = parseRfc3339("2025-03-01T01:30:00+02:00").value();
  const CivilTime there = civilTime(local);
  EXPECT_EQ(std::tuple(there.year, there.month, there.day, there.hour, there.minute, there.second),
            std::tuple(2025, 3u, 1u, 1u, 30u, 0u));
  // The moment stays the same and only the offset goes: 01:30 less two hours is 23:30 the day
  // before.
  const CivilTime utc = civilTime(inUtc(local));
  EXPECT_EQ(std::tuple(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second),
            std::tuple(2025, 2u, 28u, 23u, 30u, 0u));
  // UTC may leave the four-digit years that the local reading stays inside.
  const CivilTime early = civilTime(inUtc(parseRfc3339("0000-01-01T00:00:00+01:00").value()));
  // Midnight less one hour falls in the year before 0, so the year has to be signed.
  EXPECT_EQ(std::tuple(early.year, early.month, early.day, early.hour), std::tuple(-1, 12u, 31u, 23u));
}

TEST(Timestamp, NowIsUtcWithNanoseconds) {
  // The precise clock, as nowUtc reads it: time() reads a coarse one that
  // may still show the last second just after this one began.
  const auto seconds = [] {
    timespec at{};
    EXPECT_EQ(::clock_gettime(CLOCK_REALTIME, &at), 0);
    return static_cast<std::int64_t>(at.tv_sec);
  };
  // Readings on both sides bracket now, so a second that ticks over in between does not fail the
  // test.
  const std::int64_t before = seconds();
  const Timestamp now = Timestamp::nowUtc();
  const std::int64_t after = seconds();
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
  EXPECT_EQ(now.offsetSeconds, 0);
}

}  // namespace
}  // namespace kelvane
