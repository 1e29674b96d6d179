#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Which archives of a database to keep, by the times in their names, with
// restic's rules for `forget --keep-*`.
namespace kelvane::backup {

// How many archives each rule keeps; 0 leaves a rule out.
struct KeepRules {
  unsigned last = 0;
  unsigned daily = 0;
  unsigned weekly = 0;
  unsigned monthly = 0;

  bool empty() const { return last == 0 && daily == 0 && weekly == 0 && monthly == 0; }
};

// Why an archive is kept; any number of them at once.
enum KeepReason : std::uint8_t {
  kKeptAsLast = 1U << 0U,
  kKeptAsDaily = 1U << 1U,
  kKeptAsWeekly = 1U << 2U,
  kKeptAsMonthly = 1U << 3U,
  kKeptAsNewest = 1U << 4U,
  // Named for a time still to come (a clock set wrong), and so kept out of
  // the rules: kept by the caller, never counted as the newest.
  kKeptAsDatedInFuture = 1U << 5U,
};
using KeepReasons = std::uint8_t;

// For the archives of one database, newest first: the reasons each is kept
// for, none for one to remove. A rule keeps the newest archive of each of
// its last N days (ISO weeks, months; for `last` each archive is its own),
// counting only periods that have one, in UTC, and, while it has count left
// when the archives run out, the oldest as well; the result is the union of
// the rules. The newest archive is always kept.
std::vector<KeepReasons> keepReasons(const std::vector<std::chrono::sys_seconds>& newestFirst, const KeepRules& rules);

// "last, daily": the reasons in the order above.
std::vector<std::string> keepReasonNames(KeepReasons reasons);

}  // namespace kelvane::backup
