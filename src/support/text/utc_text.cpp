/*
 * Turns moments into UTC text and reads the compact form back. Both writers take their fields from
 * utcFields and their year from yearText, so they agree on the calendar. The parser checks the
 * shape first, then the numbers, and builds the moment with chrono's own calendar types.
 */
#include "support/text/utc_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/text/rfc3339.h"

namespace kelvane {
namespace {

// A 'd' stands for a digit; the other characters stand for themselves.
constexpr std::string_view kCompactShape = "ddddddddTddddddZ";

// fmt would read a time_point on the local clock, so the fields come from
// the calendar of rfc3339.h.
CivilTime utcFields(std::chrono::sys_seconds moment) {
  return civilTime(Timestamp{.seconds = moment.time_since_epoch().count()});
}

// The sign is written apart because a width of 4 would count it: -5 gives "-0005", not "-005".
std::string yearText(int year) { return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year); }

// Expects digits alone, which the shape check ensures for its callers.
unsigned digits(std::string_view text) {
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

}  // namespace

std::string utcText(std::chrono::sys_seconds moment) {
  const CivilTime t = utcFields(moment);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", yearText(t.year), t.month, t.day, t.hour, t.minute, t.second);
}

std::string utcLabel(std::int64_t secondsSinceEpoch) {
  return utcText(std::chrono::sys_seconds(std::chrono::seconds(secondsSinceEpoch))) + " UTC";
}

std::string compactUtcText(std::chrono::sys_seconds moment) {
  const CivilTime t = utcFields(moment);
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", yearText(t.year), t.month, t.day, t.hour, t.minute, t.second);
}

std::optional<std::chrono::sys_seconds> parseCompactUtcText(std::string_view text) {
  // Texts of different lengths are unequal too, so the fixed offsets below stay inside the text.
  const bool shaped = std::ranges::equal(
      text, kCompactShape, [](char c, char shape) { return shape == 'd' ? c >= '0' && c <= '9' : c == shape; });
  if (!shaped) return std::nullopt;
  using namespace std::chrono;
  // May hold a date that does not exist: "20260230" has the right shape, and ok() below refuses
  // it.
  const year_month_day date{year(static_cast<int>(digits(text.substr(0, 4)))), month(digits(text.substr(4, 2))),
                            day(digits(text.substr(6, 2)))};
  const unsigned hour = digits(text.substr(9, 2));
  const unsigned minute = digits(text.substr(11, 2));
  const unsigned second = digits(text.substr(13, 2));
  // A leap second would not survive the round trip through the clock.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace kelvane
