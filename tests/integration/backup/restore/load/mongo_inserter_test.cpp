#include "backup/restore/load/mongo_inserter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_log.h"
#include "support/insert_member.h"
#include "support/test_database.h"

namespace kelvane::backup {
namespace {

using testing::CommandLog;
using testing::countDocuments;
using testing::numberedDocuments;
using testing::TestDatabase;
using testing::TestPool;

using testing::insertMember;

// A member loaded into `users` of the test's database, as a restore loads it.
Result<std::int64_t> insertInto(const TestDatabase& db, const TestPool& pool, std::span<const std::uint8_t> member,
                                testing::MemberLoad load) {
  MongoConnections connections(db.client(), pool.get(), db.name());
  return insertMember(connections, member, load);
}

// One worker and four must end alike: the same message, the same full batches.
TEST(MongoInserter, StopsAtAMemberThatDoesNotSplitAndKeepsTheFullBatches) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"trailing bytes", {0x01, 0x02, 0x03}, "users: truncated BSON: 3 trailing bytes"},
      {"a declared length of 4",
       {0x04, 0, 0, 0, 0, 0},
       "users: BSON document declares length 4 with 6 bytes remaining"},
      {"a negative length", {0xff, 0xff, 0xff, 0xff}, "users: BSON document declares length -1 with 4 bytes remaining"},
      {"no closing zero byte", {0x05, 0, 0, 0, 0x01}, "insert into users: document 1011 does not end in a zero byte"},
      // The client would send what its elements hold, a document of its own
      // making, rather than these bytes.
      {"an end byte before the declared end",
       {0x07, 0, 0, 0, 0, 0, 0},
       "insert into users: document 1011 is not well-formed BSON: corrupt BSON"},
  };
  for (const std::size_t workers : {1u, 4u}) {
    for (const Case& c : cases) {
      TestDatabase db;
      const TestPool pool(db);
      // One full batch goes in before the fault; the 10 after it never do.
      std::vector<std::uint8_t> bytes = numberedDocuments(1010);
      bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
      const Result<std::int64_t> inserted = insertInto(db, pool, bytes, {.collection = "users", .workers = workers});
      ASSERT_FALSE(inserted) << c.what << ", " << workers << " workers";
      EXPECT_EQ(inserted.error().text(), c.error) << c.what << ", " << workers << " workers";
      EXPECT_EQ(countDocuments(db, "users"), 1000) << c.what << ", " << workers << " workers";
    }
  }
}

// A stop is seen between batches only: what went in is whole batches, and
// the caller heard of each one.
TEST(MongoInserter, StopsBetweenBatchesWhenAsked) {
  TestDatabase db;
  const TestPool pool(db);
  std::vector<std::int64_t> reported;
  const Result<std::int64_t> inserted =
      insertInto(db, pool, numberedDocuments(3500),
                 {.collection = "users",
                  .stopRequested = [&] { return reported.size() == 2; },
                  .onInserted = [&](std::int64_t total) { reported.push_back(total); }});
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().is(kErrInterrupted)) << inserted.error().text();
  EXPECT_EQ(reported, (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(countDocuments(db, "users"), 2000);
}

TEST(MongoInserter, ADuplicateIdFailsItsBatchAfterTheServerTookTheRest) {
  for (const std::size_t workers : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    std::vector<std::uint8_t> bytes = numberedDocuments(3);
    const std::vector<std::uint8_t> again = numberedDocuments(1, 1);
    bytes.insert(bytes.end(), again.begin(), again.end());

    const Result<std::int64_t> inserted = insertInto(db, pool, bytes, {.collection = "users", .workers = workers});
    ASSERT_FALSE(inserted) << workers << " workers";
    EXPECT_TRUE(inserted.error().text().starts_with("insert into users: ")) << inserted.error().text();
    EXPECT_NE(inserted.error().text().find("duplicate key"), std::string::npos) << inserted.error().text();
    EXPECT_EQ(countDocuments(db, "users"), 3) << workers << " workers";
  }
}

// What a server stored must be offered back to it: the client's own checks
// (here, of empty field names) are not the judge. Some servers refuse such
// documents themselves, so only the sending is checked.
TEST(MongoInserter, LeavesFieldNamesForTheServerToJudge) {
  TestDatabase db;
  const TestPool pool(db);
  mongo::Document document;
  BSON_APPEND_INT32(document.get(), "_id", 1);
  BSON_APPEND_UTF8(document.get(), "", "empty name");
  BSON_APPEND_UTF8(document.get(), "a.b", "dotted");
  const std::uint8_t* data = bson_get_data(document.get());
  const std::vector<std::uint8_t> bytes(data, data + document.get()->len);

  const Result<std::int64_t> inserted = insertInto(db, pool, bytes, {.collection = "dotted", .workers = 4});
  EXPECT_EQ(pool.log().named("insert").size(), 1u) << (inserted ? "" : inserted.error().text());
}

}  // namespace
}  // namespace kelvane::backup
