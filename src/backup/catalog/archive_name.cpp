#include "backup/archive_name.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace kelvane::backup {
namespace {

constexpr std::string_view kPrefix = "kelvane-backup-";
constexpr std::string_view kSuffix = ".tar.gz";
constexpr std::string_view kTimeShape = "ddddddddTddddddZ";

unsigned digits(std::string_view text) {
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::optional<std::chrono::sys_seconds> parseTime(std::string_view text) {
  const bool shaped = std::ranges::equal(
      text, kTimeShape, [](char c, char shape) { return shape == 'd' ? c >= '0' && c <= '9' : c == shape; });
  if (!shaped) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year(static_cast<int>(digits(text.substr(0, 4)))), month(digits(text.substr(4, 2))),
                            day(digits(text.substr(6, 2)))};
  const unsigned hour = digits(text.substr(9, 2));
  const unsigned minute = digits(text.substr(11, 2));
  const unsigned second = digits(text.substr(13, 2));
  // A leap second would not survive the round trip through the clock.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

std::string archiveName(std::string_view database, std::chrono::system_clock::time_point t) {
  // fmt formats a time_point on the local clock; the name is in UTC whatever TZ says.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(seconds));
  return fmt::format("{}{}-{:%Y%m%dT%H%M%SZ}{}", kPrefix, database, utc, kSuffix);
}

// The time has a fixed width at the end, so a database name holding "-" or
// digits cannot shift it.
std::optional<ArchiveName> parseArchiveName(std::string_view fileName) {
  if (!fileName.starts_with(kPrefix) || !fileName.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = fileName.substr(kPrefix.size(), fileName.size() - kPrefix.size() - kSuffix.size());
  if (middle.size() < kTimeShape.size() + 2 || middle[middle.size() - kTimeShape.size() - 1] != '-') {
    return std::nullopt;
  }
  const std::optional<std::chrono::sys_seconds> time = parseTime(middle.substr(middle.size() - kTimeShape.size()));
  const std::string_view database = middle.substr(0, middle.size() - kTimeShape.size() - 1);
  // backup refuses such database names, so no archive of its own carries one.
  if (!time || database.find('/') != std::string_view::npos) return std::nullopt;
  return ArchiveName{std::string(database), *time};
}

}  // namespace kelvane::backup
