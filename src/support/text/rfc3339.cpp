/*
 * Converts between a Timestamp, whose seconds count from 1970-01-01 in UTC, and RFC 3339 text or
 * calendar fields. Formatting and civilTime share one path: localReading applies the offset and
 * splits the moment into a day and a second of that day, and civilFrom turns these into calendar
 * fields. Parsing runs the other way: it checks the fixed-width date and time, then the fraction,
 * then the zone, and subtracts the offset at the end. A helper that finds bad input returns
 * nothing, which ends the parse.
 */
#include "support/text/rfc3339.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace kelvane {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kSecondsPerDay = 86400;

// Day numbers (days since 1970-01-01) bounding the years a four-digit field can hold.
constexpr std::int64_t kFirstDayOfYear0 = sys_days{std::chrono::year{0} / 1 / 1}.time_since_epoch().count();
constexpr std::int64_t kFirstDayOfYear10000 = sys_days{std::chrono::year{10000} / 1 / 1}.time_since_epoch().count();

// A moment as the local clock reads it, split into a day number and the
// seconds into that day. Splitting before adding the offset keeps the sum from
// overflowing at the ends of the 64-bit range.
struct LocalReading {
  std::int64_t day;
  std::int64_t secondOfDay;  // 0 to 86399
};

LocalReading localReading(const Timestamp& moment) {
  std::int64_t day = moment.seconds / kSecondsPerDay;
  std::int64_t second = moment.seconds % kSecondsPerDay;
  // Division rounds toward zero, so a moment before 1970 can leave a negative remainder, which
  // borrows a day: for -1 seconds, day 0 and second -1 become day -1 and second 86399.
  if (second < 0) second += kSecondsPerDay, --day;
  second += moment.offsetSeconds;
  // The offset may push the second past either end of the day, so the carry is repeated: 82800
  // with an offset of 7200 gives 90000, which is second 3600 of the next day.
  day += second / kSecondsPerDay;
  second %= kSecondsPerDay;
  if (second < 0) second += kSecondsPerDay, --day;
  return {day, second};
}

CivilTime civilFrom(const LocalReading& local) {
  const year_month_day date{sys_days{std::chrono::days{local.day}}};
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          static_cast<unsigned>(local.secondOfDay / 3600),
          static_cast<unsigned>(local.secondOfDay % 3600 / 60),
          static_cast<unsigned>(local.secondOfDay % 60)};
}

// Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000" and then ".005".
// Zero would leave a bare ".", so the caller leaves the fraction out for it.
std::string fraction(std::int32_t nanos) {
  std::string digits = fmt::format("{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string zone(std::int32_t offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  const int minutes = std::abs(offsetSeconds) / 60;
  return fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digitsAt(std::string_view text, std::size_t pos, std::size_t width) {
  if (text.size() < pos + width) return std::nullopt;
  int value = 0;
  for (const char c : text.substr(pos, width)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Reads ".digits" at the front of `rest`, consuming it; at most nanoseconds
// are kept, further digits are dropped.
std::optional<std::int32_t> takeFraction(std::string_view& rest) {
  // A missing fraction is valid and counts as 0, whereas a dot without digits is refused.
  if (rest.empty() || rest.front() != '.') return 0;
  std::size_t end = 1;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  if (end == 1) return std::nullopt;
  std::int32_t nanos = 0;
  // Missing digits count as zeros: ".25" gives 250000000.
  for (std::size_t i = 1; i <= 9; ++i) nanos = nanos * 10 + (i < end ? rest[i] - '0' : 0);
  rest.remove_prefix(end);
  return nanos;
}

// Reads what is left as "Z" or "+hh:mm"/"-hh:mm".
std::optional<std::int32_t> zoneOffset(std::string_view rest) {
  if (rest == "Z" || rest == "z") return 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  const auto hours = digitsAt(rest, 1, 2);
  const auto minutes = digitsAt(rest, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  const std::int32_t offset = *hours * 3600 + *minutes * 60;
  return rest[0] == '-' ? -offset : offset;
}

}  // namespace

CivilTime civilTime(const Timestamp& moment) { return civilFrom(localReading(moment)); }

Timestamp inUtc(Timestamp moment) {
  moment.offsetSeconds = 0;
  return moment;
}

Result<std::string> formatRfc3339(const Timestamp& moment) {
  const LocalReading local = localReading(moment);
  // The range is checked before civilFrom runs, as the calendar type's year cannot hold every
  // 64-bit day number.
  if (local.day < kFirstDayOfYear0 || local.day >= kFirstDayOfYear10000) {
    return fail("year outside of range [0,9999]");
  }
  if (std::abs(moment.offsetSeconds) >= kSecondsPerDay) {
    return fail("zone offset outside of range [-23:59,+23:59]");
  }
  if (moment.nanos < 0 || moment.nanos > 999'999'999) {
    return fail("nanoseconds outside of range [0,999999999]");
  }
  const CivilTime c = civilFrom(local);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (moment.nanos != 0) text += fraction(moment.nanos);
  text += zone(moment.offsetSeconds);
  return text;
}

std::optional<Timestamp> parseRfc3339(std::string_view text) {
  const auto year = digitsAt(text, 0, 4);
  const auto month = digitsAt(text, 5, 2);
  const auto day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2);
  const auto minute = digitsAt(text, 14, 2);
  const auto second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Reading the second at 17 succeeded, so the text has at least 19 characters, and the indexing
  // here and substr(19) below stay in range.
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year{*year}, std::chrono::month(*month), std::chrono::day(*day)};
  // ok() refuses days that the month lacks, such as February 29 in 2023.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::string_view rest = text.substr(19);
  const auto nanos = takeFraction(rest);
  if (!nanos) return std::nullopt;
  const auto offset = zoneOffset(rest);
  if (!offset) return std::nullopt;

  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  const std::int64_t wallSeconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  // Clock time minus offset gives UTC: 01:00 at +02:00 is 3600 - 7200, an hour before that day's
  // midnight.
  return Timestamp{wallSeconds - *offset, *nanos, *offset};
}

}  // namespace kelvane
