#include "backup/retention.h"

#include <array>
#include <optional>

namespace kelvane::backup {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

// The period an archive falls in, as a number equal only within the period.
using Bucket = std::int64_t;

Bucket dayOf(sys_seconds t) { return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count(); }

// ISO 8601 weeks start on Monday and belong to the year of their Thursday.
Bucket isoWeekOf(sys_seconds t) {
  const sys_days day = std::chrono::floor<std::chrono::days>(t);
  const unsigned weekday = std::chrono::weekday(day).iso_encoding();  // Monday 1 .. Sunday 7
  const sys_days thursday = day - std::chrono::days(weekday - 1) + std::chrono::days(3);
  const std::chrono::year isoYear = year_month_day(thursday).year();
  const sys_days firstDay = sys_days(isoYear / std::chrono::January / 1);
  const Bucket week = (thursday - firstDay).count() / 7 + 1;
  return static_cast<Bucket>(static_cast<int>(isoYear)) * 100 + week;
}

Bucket monthOf(sys_seconds t) {
  const year_month_day date(std::chrono::floor<std::chrono::days>(t));
  return static_cast<Bucket>(static_cast<int>(date.year())) * 100 + static_cast<unsigned>(date.month());
}

struct Rule {
  KeepReason reason;
  unsigned count;
  Bucket (*bucketOf)(sys_seconds t, std::size_t index);
  std::optional<Bucket> lastKept{};
};

}  // namespace

std::vector<KeepReasons> keepReasons(const std::vector<sys_seconds>& newestFirst, const KeepRules& rules) {
  std::array<Rule, 4> ruleSet{{
      {kKeptAsLast, rules.last, [](sys_seconds, std::size_t index) { return static_cast<Bucket>(index); }},
      {kKeptAsDaily, rules.daily, [](sys_seconds t, std::size_t) { return dayOf(t); }},
      {kKeptAsWeekly, rules.weekly, [](sys_seconds t, std::size_t) { return isoWeekOf(t); }},
      {kKeptAsMonthly, rules.monthly, [](sys_seconds t, std::size_t) { return monthOf(t); }},
  }};
  std::vector<KeepReasons> reasons(newestFirst.size(), 0);
  for (std::size_t i = 0; i < newestFirst.size(); ++i) {
    const bool oldest = i + 1 == newestFirst.size();
    for (Rule& rule : ruleSet) {
      if (rule.count == 0) continue;
      const Bucket bucket = rule.bucketOf(newestFirst[i], i);
      // The oldest is kept by a rule with count left, so that a young
      // directory keeps the longest history its rules allow.
      if (bucket != rule.lastKept || oldest) {
        reasons[i] |= rule.reason;
        rule.lastKept = bucket;
        --rule.count;
      }
    }
  }
  // Any rule keeps the newest already; this holds even were none given.
  if (!reasons.empty() && reasons.front() == 0) reasons.front() = kKeptAsNewest;
  return reasons;
}

std::vector<std::string> keepReasonNames(KeepReasons reasons) {
  static constexpr std::array<std::pair<KeepReason, const char*>, 6> kNames{{
      {kKeptAsLast, "last"},
      {kKeptAsDaily, "daily"},
      {kKeptAsWeekly, "weekly"},
      {kKeptAsMonthly, "monthly"},
      {kKeptAsNewest, "newest"},
      {kKeptAsDatedInFuture, "future"},
  }};
  std::vector<std::string> names;
  for (const auto& [reason, name] : kNames) {
    if ((reasons & reason) != 0) names.emplace_back(name);
  }
  return names;
}

}  // namespace kelvane::backup
