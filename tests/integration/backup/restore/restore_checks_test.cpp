/*
 * Exercises the checks made on a target database: refusing one that already holds collections,
 * naming the collections an archive lacks, and warning of a gap between server versions. A test
 * fills a Target where it needs contents, passes options drawn from it to one check, and then
 * judges the returned Status, the warnings gathered in the Target, or the commands a CommandLog
 * saw on the same client.
 */
#include "backup/restore/restore_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/restore.h"
#include "support/command_log.h"
#include "support/test_database.h"

namespace kelvane::backup {
namespace {

using testing::CommandLog;
using testing::TestDatabase;

// The warning callback built here captures this object, so a Target has to stay alive and in place
// while options made from it are in use.
struct Target {
  TestDatabase db;
  std::vector<std::string> warnings;

  RestoreOptions options(bool force = false) {
    RestoreOptions o;
    o.client = db.client();
    o.database = db.name();
    o.force = force;
    o.onWarning = [this](std::string_view text) { warnings.emplace_back(text); };
    return o;
  }
  // Zero documents needs a create command of its own, since no insert would bring the collection
  // into being. The _ids start at 0 on each call, so filling one collection twice ends in a
  // duplicate key. A failed assertion leaves this helper but not the test that called it.
  void fill(const std::string& collection, int documents) {
    mongo::CollectionPtr c = db.collection(collection);
    if (documents == 0) {
      bson_error_t error;
      mongo::DatabasePtr database(mongoc_client_get_database(db.client(), db.name().c_str()));
      mongo::CollectionPtr created(
          mongoc_database_create_collection(database.get(), collection.c_str(), nullptr, &error));
      ASSERT_TRUE(created) << error.message;
    }
    for (int i = 0; i < documents; ++i) {
      mongo::Document document;
      BSON_APPEND_INT32(document.get(), "_id", i);
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), document.get(), nullptr, nullptr, nullptr));
    }
  }
};

Manifest archiving(std::vector<std::string> names) {
  Manifest m;
  // The list is optional in a manifest, so it has to exist before entries can be pushed into it.
  m.collections.emplace();
  for (std::string& name : names) {
    CollectionEntry entry;
    entry.name = std::move(name);
    m.collections->push_back(std::move(entry));
  }
  return m;
}

TEST(CheckTarget, AnEmptyTargetPassesWithoutCounting) {
  Target target;
  CommandLog log(target.db.client());
  EXPECT_TRUE(checkTarget(target.options(), {}));
  EXPECT_EQ(log.named("listCollections").size(), 1u);
  // An exact count travels as an aggregate command, so none in the log means nothing was counted.
  EXPECT_TRUE(log.named("aggregate").empty());
}

TEST(CheckTarget, ATargetWithCollectionsIsRefusedWithTheirExactCountsSorted) {
  Target target;
  target.fill("users", 3);
  target.fill("apps", 12);
  // The capital letter puts Zeta ahead of apps in byte order, and its count of 0 shows that an
  // empty collection also makes a target non-empty.
  target.fill("Zeta", 0);
  const Status status = checkTarget(target.options(), {});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kErrTargetNotEmpty));
  EXPECT_EQ(status.error().text(),
            "target database is not empty: " + target.db.name() +
                " holds Zeta (0), apps (12), users (3); pass --force " + "--confirm-db " + target.db.name() +
                " to drop and reload the collections the archive carries, or restore into another --db");
}

TEST(CheckTarget, ForceAcceptsATargetWithCollectionsButStillListsIt) {
  Target target;
  target.fill("users", 1);
  CommandLog log(target.db.client());
  EXPECT_TRUE(checkTarget(target.options(true), {}));
  EXPECT_EQ(log.named("listCollections").size(), 1u);
}

TEST(WarnLeftovers, NamesSortedTheTargetCollectionsTheArchiveLacks) {
  Target target;
  target.fill("users", 1);
  target.fill("sessions", 1);
  target.fill("audit", 1);
  Manifest excludingAudit = archiving({"users"});
  excludingAudit.excluded = {"audit"};  // excluded, yet present: left untouched all the same
  ASSERT_TRUE(warnLeftovers(target.options(true), excludingAudit, {}));
  ASSERT_EQ(target.warnings.size(), 1u);
  EXPECT_EQ(target.warnings[0], target.db.name() +
                                    " already holds the collections audit, sessions, which this archive does not "
                                    "carry: they are left untouched, beside the restored data");

  target.warnings.clear();
  // The archive's extra "more" is absent from the target and raises no warning: the comparison
  // runs from target to archive.
  ASSERT_TRUE(warnLeftovers(target.options(true), archiving({"audit", "sessions", "users", "more"}), {}));
  EXPECT_TRUE(target.warnings.empty());
}

TEST(WarnVersionGap, WarnsOnlyAcrossMajorVersions) {
  Target target;
  CommandLog log(target.db.client());
  ASSERT_TRUE(warnVersionGap(target.options(), Manifest{}));
  EXPECT_TRUE(log.named("buildInfo").empty()) << "no archive version, no query";

  Manifest manifest;
  manifest.mongoServerVersion = "1.0.5";
  ASSERT_TRUE(warnVersionGap(target.options(), manifest));
  ASSERT_EQ(target.warnings.size(), 1u);
  // What follows this prefix starts with the target's version, so the test learns it from the
  // warning and is tied to no server release.
  const std::string prefix = "this archive came from MongoDB 1.0.5 and you are restoring onto ";
  ASSERT_TRUE(target.warnings[0].starts_with(prefix)) << target.warnings[0];

  // The same major version as the target's, whatever follows it.
  const std::string targetVersion = target.warnings[0].substr(prefix.size());
  // A target at 7.0.4 would give 7.99.1 here.
  manifest.mongoServerVersion = std::string(majorOf(targetVersion)) + ".99.1";
  target.warnings.clear();
  ASSERT_TRUE(warnVersionGap(target.options(), manifest));
  EXPECT_TRUE(target.warnings.empty());
}

}  // namespace
}  // namespace kelvane::backup
