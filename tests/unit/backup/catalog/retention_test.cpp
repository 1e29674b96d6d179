/*
 * Checks which archives a set of keep rules retains and for which reasons. A table gives the
 * rules, the archive times from newest to oldest and the expected reasons; keepReasons() answers
 * with one value per archive, in which each rule that keeps it sets its own bit and zero means
 * removal. A second test turns such a value into names. Times are built from calendar dates in
 * UTC, so the results don't depend on the machine's time zone.
 */
#include "backup/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::backup {
namespace {

using namespace std::chrono;

constexpr KeepReasons L = kKeptAsLast;
constexpr KeepReasons D = kKeptAsDaily;
constexpr KeepReasons W = kKeptAsWeekly;
constexpr KeepReasons M = kKeptAsMonthly;
// No bit set: no rule keeps the archive.
constexpr KeepReasons kRemove = 0;

sys_seconds at(year_month_day date, int hour = 0, int minute = 0) {
  return sys_days(date) + hours(hour) + minutes(minute);
}

struct Case {
  std::string name;
  KeepRules rules;
  // Sorted from newest to oldest; expected[i] is the verdict on newestFirst[i], so both have the
  // same length.
  std::vector<sys_seconds> newestFirst;
  std::vector<KeepReasons> expected;
};

TEST(KeepReasons, FollowResticsRulesInUtc) {
  const std::vector<Case> cases{
      {"last keeps the newest N",
       {.last = 3},
       {at(2026y / 12 / 31), at(2026y / 12 / 30), at(2026y / 12 / 29), at(2026y / 12 / 28), at(2026y / 12 / 27)},
       {L, L, L, kRemove, kRemove}},
      {"daily keeps the newest of each day, counting days that have one",
       {.daily = 2},
       {at(2026y / 12 / 31, 2), at(2026y / 12 / 30, 2), at(2026y / 12 / 30, 1), at(2026y / 12 / 1),
        at(2025y / 11 / 15)},
       {D, D, kRemove, kRemove, kRemove}},
      {"a day runs from midnight to midnight UTC",
       {.daily = 2},
       {at(2026y / 12 / 31, 0, 1), at(2026y / 12 / 30, 23, 59), at(2026y / 12 / 30, 0, 0)},
       {D, D, kRemove}},
      {"a rule with count left keeps the oldest too",
       {.daily = 5},
       {at(2026y / 12 / 31, 2), at(2026y / 12 / 30, 5), at(2026y / 12 / 30, 1)},
       {D, D, D}},
      {"a rule with count left skips the middle of a day",
       {.daily = 5},
       {at(2026y / 12 / 31, 2), at(2026y / 12 / 31, 1), at(2026y / 12 / 30, 5), at(2026y / 12 / 30, 1)},
       {D, kRemove, D, D}},
      // 2026-12-28 (Monday) to 2027-01-03 (Sunday) is week 53 of 2026.
      {"weekly goes by ISO weeks, across the turn of the year",
       {.weekly = 2},
       {at(2027y / 1 / 3), at(2026y / 12 / 28), at(2026y / 12 / 27), at(2026y / 12 / 21)},
       {W, kRemove, W, kRemove}},
      {"a week starts on Monday",
       {.weekly = 3},
       {at(2027y / 1 / 4), at(2027y / 1 / 3, 23, 59), at(2026y / 12 / 20), at(2026y / 12 / 14)},
       {W, W, W, kRemove}},
      {"monthly keeps the newest of each calendar month",
       {.monthly = 2},
       {at(2026y / 12 / 1), at(2026y / 11 / 30, 23, 59), at(2026y / 11 / 1), at(2026y / 10 / 15)},
       {M, M, kRemove, kRemove}},
      {"the rules add up, and an archive names every rule that keeps it",
       {.last = 1, .daily = 2, .monthly = 2},
       {at(2026y / 12 / 31, 2), at(2026y / 12 / 31, 1), at(2026y / 12 / 30), at(2026y / 12 / 2), at(2026y / 11 / 15),
        at(2026y / 10 / 1)},
       {L | D | M, kRemove, D, kRemove, M, kRemove}},
      {"one archive is kept", {.daily = 1}, {at(2026y / 12 / 31)}, {D}},
      {"no archives", {.last = 1}, {}, {}},
      {"without rules only the newest stays", {}, {at(2026y / 12 / 31), at(2026y / 12 / 30)}, {kKeptAsNewest, kRemove}},
  };
  // Whole vectors are compared, so a missing verdict fails like a wrong one. With daily = 5 and
  // archives on only two days, 30 December keeps 05:00 as the newest of its day and 01:00 as the
  // oldest of all.
  for (const Case& c : cases) EXPECT_EQ(keepReasons(c.newestFirst, c.rules), c.expected) << c.name;
}

TEST(KeepReasons, NamesInOrder) {
  // The names follow a fixed order, not that of the operands, which | doesn't preserve.
  EXPECT_EQ(keepReasonNames(M | L | D), (std::vector<std::string>{"last", "daily", "monthly"}));
  EXPECT_EQ(keepReasonNames(kKeptAsNewest | W), (std::vector<std::string>{"weekly", "newest"}));
  EXPECT_TRUE(keepReasonNames(kRemove).empty());
}

}  // namespace
}  // namespace kelvane::backup
