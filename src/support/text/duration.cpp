/*
 * Reads durations typed as one number and one unit, and writes ages as at most two units. Both
 * work from one unit table, ordered from largest to smallest: parsing looks a letter up in it, and
 * formatting divides by its entries in turn, passing each remainder on.
 */
#include "support/text/duration.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>

#include "support/text/quote.h"

namespace kelvane {
namespace {

struct Unit {
  char letter;
  std::int64_t seconds;
};

constexpr std::array<Unit, 5> kUnits{{{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};

}  // namespace

Result<std::chrono::seconds> parseDuration(std::string_view text) {
  const auto invalid = [&] {
    return fail(fmt::format("{} is not a duration: write a positive integer and one of s, m, h, d and w, as 26h or 7d",
                            quote(text)));
  };
  if (text.size() < 2) return invalid();
  const auto unit = std::ranges::find(kUnits, text.back(), &Unit::letter);
  const std::string_view number = text.substr(0, text.size() - 1);
  if (unit == kUnits.end() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
  if (error != std::errc() || count == 0) return invalid();
  // Dividing the limit rather than multiplying the count tests for overflow without causing it.
  if (count > std::numeric_limits<std::int64_t>::max() / unit->seconds) {
    return fail(fmt::format("duration {} is too long", quote(text)));
  }
  return std::chrono::seconds(count * unit->seconds);
}

std::string formatAge(std::chrono::seconds age) {
  std::int64_t left = std::max<std::int64_t>(age.count(), 0);
  std::string text;
  int shown = 0;
  // Weeks would make "1w 0d" of eight days; days read better.
  for (const Unit& unit : std::span(kUnits).subspan(1)) {
    const std::int64_t count = left / unit.seconds;
    left %= unit.seconds;
    // Leading zero units are skipped, except seconds, so an age of 0 still gives "0s".
    if (shown == 0 && count == 0 && unit.seconds > 1) continue;
    // A zero right after the first unit ends the text, so two units shown are neighbours: 86700
    // seconds give "1d", not "1d 5m".
    if (shown == 1 && count == 0) break;
    text += fmt::format("{}{}{}", text.empty() ? "" : " ", count, unit.letter);
    if (++shown == 2) break;
  }
  return text;
}

}  // namespace kelvane
