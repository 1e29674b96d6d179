/*
 * Checks the database name made for a drill: source name, UTC second and eight characters that
 * differ between calls, within 63 characters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backup/drill.h"

namespace kelvane::backup {
namespace {

TEST(DrillDatabaseName, CarriesTheSecondAndARandomPartWithinTheServersLimit) {
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + std::chrono::hours(2);
  const std::string name = drillDatabaseName("control", now);
  EXPECT_TRUE(name.starts_with("control_drill_20261231T020000Z_")) << name;
  EXPECT_EQ(name.size(), std::string("control_drill_20261231T020000Z_").size() + 8);
  EXPECT_NE(drillDatabaseName("control", now), name);
  const std::string shortened = drillDatabaseName(std::string(80, 'c'), now);
  // Uncut, 80 characters and a 32-character ending would make 112; the source name is shortened,
  // not the time.
  EXPECT_EQ(shortened.size(), 63U);
  EXPECT_TRUE(shortened.find("_drill_20261231T020000Z_") != std::string::npos) << shortened;
}

}  // namespace
}  // namespace kelvane::backup
