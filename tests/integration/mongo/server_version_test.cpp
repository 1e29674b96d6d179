/*
 * Asks the test server for its version through mongoServerVersion and expects a non-empty string
 * that starts with a digit, so no exact version is pinned.
 */
#include "mongo/server_version.h"

#include <gtest/gtest.h>

#include <cctype>

#include "support/test_database.h"

namespace kelvane::mongo {
namespace {

TEST(mongoServerVersion, ReportsTheServersVersion) {
  const testing::TestDatabase db;
  const Result<std::string> version = mongoServerVersion(db.client());
  ASSERT_TRUE(version) << version.error().text();
  ASSERT_FALSE(version->empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version->front()))) << *version;
}

}  // namespace
}  // namespace kelvane::mongo
