/*
 * Checks the UTC text helpers in both directions: moments are formatted as readable and compact
 * text under several process time zones, and compact text is parsed back or refused. The
 * formatting test changes the process-wide TZ variable and puts it back at its end.
 */
#include "support/text/utc_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kelvane {
namespace {

using namespace std::chrono;

TEST(UtcText, WritesTheUtcClockWhateverTheZone) {
  const struct {
    sys_seconds moment;
    const char* text;
    const char* compact;
  } cases[]{
      {sys_seconds(0s), "1970-01-01 00:00:00", "19700101T000000Z"},
      {sys_days(2024y / 2 / 29) + 23h + 4min + 5s, "2024-02-29 23:04:05", "20240229T230405Z"},
      {sys_days(1969y / 12 / 31) + 23h + 59min + 59s, "1969-12-31 23:59:59", "19691231T235959Z"},
      {sys_days(year(-44) / 3 / 15), "-0044-03-15 00:00:00", "-00440315T000000Z"},
  };
  const char* old = std::getenv("TZ");
  // Copied before the loop because setenv may invalidate the string getenv returned; afterwards
  // `old` is only compared with null, which keeps an unset TZ distinct from an empty one.
  const std::string saved = old == nullptr ? "" : old;
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/St_Johns"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const auto& c : cases) {
      EXPECT_EQ(utcText(c.moment), c.text) << zone;
      EXPECT_EQ(compactUtcText(c.moment), c.compact) << zone;
    }
  }
  if (old == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
}

TEST(ParseCompactUtcText, ReadsBackWhatIsWritten) {
  const sys_seconds moment = sys_days(2026y / 12 / 31) + 2h + 3s;
  EXPECT_EQ(parseCompactUtcText(compactUtcText(moment)), moment);
  EXPECT_EQ(parseCompactUtcText("20240229T000000Z"), sys_days(2024y / 2 / 29));
}

TEST(ParseCompactUtcText, RefusesAnotherShapeOrNoSuchMoment) {
  // Some entries break the shape, such as a missing or lowercase Z; others fit it but name no
  // moment: February 30, month 13, hour 24, minute 60, second 60.
  for (const char* text : {"", "20261231T020000", "20261231T020000z", "2026-12-31T02:00:00Z", "20261231 020000Z",
                           "2026123T020000ZZ", "20260230T000000Z", "20231329T000000Z", "20261231T240000Z",
                           "20261231T236000Z", "20261231T235960Z", "+0261231T020000Z"}) {
    EXPECT_FALSE(parseCompactUtcText(text)) << text;
  }
}

}  // namespace
}  // namespace kelvane
