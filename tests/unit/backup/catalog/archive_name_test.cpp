/*
 * Checks that archiveName and parseArchiveName are inverses: the first writes a database name and
 * a UTC second into a file name, the second recovers both or returns nothing. A table of near
 * misses pins down how strict the parser is.
 */
#include "backup/archive_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kelvane::backup {
namespace {

using namespace std::chrono;

// Sets TZ for the life of the object, so that a name read off the local
// clock shows up as the wrong day.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // Copied before setenv runs, because setenv may invalidate the string getenv returned.
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    // An empty optional means TZ was not set at all, which differs from being set to an empty
    // string, so it is unset again.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(ArchiveName, WritesTheSecondInUtcWithoutSeparators) {
  // The 999 ms must be dropped, not rounded up to second 06. At 23:04:05 UTC it is already
  // 08:04:05 on 2 January in JST-9 and still 18:04:05 in EST5, so local time would show in either
  // zone.
  const sys_time<milliseconds> t = sys_days{2026y / 1 / 1} + 23h + 4min + 5s + 999ms;
  for (const char* zone : {"UTC0", "JST-9", "EST5"}) {
    const LocalZone local(zone);
    EXPECT_EQ(archiveName("control", t), "kelvane-backup-control-20260101T230405Z.tar.gz") << "TZ=" << zone;
  }
}

TEST(ParseArchiveName, ReadsBackNamesBackupWrites) {
  const sys_seconds t = sys_days(2026y / 2 / 28) + 23h + 4min + 5s;
  // Database names may contain dashes and even something like a time stamp, so the parser has to
  // take the stamp from the end of the name.
  for (const std::string database : {"control", "ctl-2026", "a-20261231T020000Z", "x", "caf\xc3\xa9 db"}) {
    const std::string name = archiveName(database, t);
    const std::optional<ArchiveName> parsed = parseArchiveName(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->database, database);
    EXPECT_EQ(parsed->time, t);
  }
}

TEST(ParseArchiveName, RefusesEveryOtherName) {
  // Most entries differ from a valid name in one respect: an extra or shortened suffix, a missing
  // Z, a lower-case t, an empty database, a slash, or a field out of range such as hour 24 or
  // second 60. The '+' among the digits catches number parsing that is too lenient.
  for (const char* name : {
           "kelvane-backup-control-20261231T020000Z.tar.gz.partial",
           "kelvane-backup-control-20261231T020000Z.tar",
           "kelvane-backup-control-20261231T020000.tar.gz",
           "kelvane-backup-control-20261231t020000Z.tar.gz",
           "kelvane-backup-control20261231T020000Z.tar.gz",
           "kelvane-backup--20261231T020000Z.tar.gz",
           "kelvane-backup-20261231T020000Z.tar.gz",
           "kelvane-backup-control-20261331T020000Z.tar.gz",  // month 13
           "kelvane-backup-control-20260229T020000Z.tar.gz",  // not a leap year
           "kelvane-backup-control-20261231T240000Z.tar.gz",
           "kelvane-backup-control-20261231T025960Z.tar.gz",
           "kelvane-backup-control-2026123+T020000Z.tar.gz",
           "Kelvane-backup-control-20261231T020000Z.tar.gz",
           "old-kelvane-backup-control-20261231T020000Z.tar.gz",
           "kelvane-backup-a/b-20261231T020000Z.tar.gz",
           "control.tar.gz",
           "",
       }) {
    EXPECT_FALSE(parseArchiveName(name)) << name;
  }
}

}  // namespace
}  // namespace kelvane::backup
