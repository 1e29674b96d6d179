/*
 * Exercises the claim a drill run takes on a scratch database, against a live server. Each test
 * opens its own TestDatabase and uses that database's name as the one to claim, except where the
 * server's reserved names are tried. ScratchClaim::take either yields a claim or an error whose
 * sentinel tells the reason, and dropDatabase succeeds only while the claim is still in place. The
 * helpers ask the server directly for collection and database names, so the checks do not rest on
 * what the claim reports about itself.
 */
#include "backup/drill/scratch_claim.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backup/drill.h"
#include "mongo/collection_names.h"
#include "support/test_database.h"

namespace kelvane::backup {
namespace {

using testing::TestDatabase;

// Sorted because callers compare the whole vector or run binary_search on it, and the server
// promises no order.
std::vector<std::string> collections(const TestDatabase& db) {
  const mongo::DatabasePtr handle(mongoc_client_get_database(db.client(), db.name().c_str()));
  Result<std::vector<std::string>> names = mongo::collectionNames(handle.get());
  EXPECT_TRUE(names) << names.error().text();
  std::ranges::sort(*names);
  return *names;
}

bool listed(const TestDatabase& db) {
  const Result<std::vector<std::string>> names = mongo::databaseNames(db.client());
  EXPECT_TRUE(names) << names.error().text();
  return std::ranges::find(*names, db.name()) != names->end();
}

void insert(const TestDatabase& db, const std::string& collection, const char* json) {
  bson_error_t error;
  const mongo::BsonPtr document(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error));
  ASSERT_TRUE(document) << error.message;
  ASSERT_TRUE(mongoc_collection_insert_one(db.collection(collection).get(), document.get(), nullptr, nullptr, &error))
      << error.message;
}

TEST(ScratchClaim, OneRunHoldsANameAndASecondIsRefusedWithoutTouchingIt) {
  const TestDatabase db;
  Result<ScratchClaim> first = ScratchClaim::take(db.client(), db.name());
  ASSERT_TRUE(first) << first.error().text();
  // Same client and same name as the first: sharing a connection gives no right to a name already
  // held.
  const Result<ScratchClaim> second = ScratchClaim::take(db.client(), db.name());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kErrScratchExists)) << second.error().text();
  // The first still holds it, and alone drops it.
  EXPECT_EQ(collections(db), std::vector<std::string>{std::string(kClaimCollection)});
  ASSERT_TRUE(first->dropDatabase());
  EXPECT_FALSE(listed(db));
}

TEST(ScratchClaim, ADatabaseHoldingAnythingIsRefusedAndKeepsOnlyWhatItHeld) {
  const TestDatabase db;
  insert(db, "users", R"({"_id": 1})");
  const Result<ScratchClaim> claim = ScratchClaim::take(db.client(), db.name());
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().is(kErrScratchExists)) << claim.error().text();
  // A refused take must leave no claim collection behind, so "users" has to be the only name left.
  EXPECT_EQ(collections(db), std::vector<std::string>{"users"});
}

TEST(ScratchClaim, TheServersOwnDatabasesAreRefusedAsSuch) {
  const TestDatabase db;
  for (const char* name : {"admin", "local", "config"}) {
    const Result<ScratchClaim> claim = ScratchClaim::take(db.client(), name);
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().is(kErrScratchReserved)) << claim.error().text();
    // The two sentinels must stay distinct, so that a reserved name is not reported as one merely
    // in use.
    EXPECT_FALSE(claim.error().is(kErrScratchExists));
  }
}

// Dropped by someone else and claimed by another run since, or stripped of
// its claim: either way no longer this run's to drop.
TEST(ScratchClaim, ADatabaseNoLongerHoldingTheClaimIsNotDropped) {
  const TestDatabase db;
  // With true, the claim collection exists again but names another run; with false, it is gone
  // altogether. Both rounds use one database name.
  for (const bool another : {true, false}) {
    Result<ScratchClaim> claim = ScratchClaim::take(db.client(), db.name());
    ASSERT_TRUE(claim) << claim.error().text();
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_drop(db.collection(std::string(kClaimCollection)).get(), &error)) << error.message;
    if (another) insert(db, std::string(kClaimCollection), R"({"_id": "claim", "run": "another run"})");
    insert(db, "theirs", R"({"_id": 1})");
    const Status dropped = claim->dropDatabase();
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().is(kErrScratchNotOurs)) << dropped.error().text();
    EXPECT_TRUE(std::ranges::binary_search(collections(db), std::string("theirs")));
    // Clears "theirs" by hand, since the refused drop left it there; otherwise the second round's
    // take would be refused with kErrScratchExists.
    ASSERT_TRUE(mongoc_database_drop(
        mongo::DatabasePtr(mongoc_client_get_database(db.client(), db.name().c_str())).get(), &error))
        << error.message;
  }
}

}  // namespace
}  // namespace kelvane::backup
