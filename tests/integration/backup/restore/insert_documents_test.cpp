#include "backup/restore/insert_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_log.h"
#include "support/test_database.h"

namespace kelvane::backup {
namespace {

using testing::CommandLog;
using testing::TestDatabase;

// `count` documents {_id: first + i, n: "document i"}, back to back.
std::vector<std::uint8_t> member(int count, int first = 0) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    mongo::Document document;
    BSON_APPEND_INT32(document.get(), "_id", first + i);
    BSON_APPEND_UTF8(document.get(), "n", ("document " + std::to_string(i)).c_str());
    const std::uint8_t* data = bson_get_data(document.get());
    bytes.insert(bytes.end(), data, data + document.get()->len);
  }
  return bytes;
}

std::int64_t countIn(const TestDatabase& db, const std::string& name) {
  mongo::Document filter;
  return mongoc_collection_count_documents(db.collection(name).get(), filter.get(), nullptr, nullptr, nullptr, nullptr);
}

TEST(InsertMember, StopsAtAMemberThatDoesNotSplitAndKeepsTheFullBatches) {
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
  };
  for (const Case& c : cases) {
    TestDatabase db;
    // One full batch goes in before the fault; the 10 after it never do.
    std::vector<std::uint8_t> bytes = member(1010);
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    const Result<std::int64_t> inserted = insertMember(db.collection("users").get(), "users", bytes);
    ASSERT_FALSE(inserted) << c.what;
    EXPECT_EQ(inserted.error().text(), c.error) << c.what;
    EXPECT_EQ(countIn(db, "users"), 1000) << c.what;
  }
}

// A stop is seen between batches only: what went in is whole batches, and
// the caller heard of each one.
TEST(InsertMember, StopsBetweenBatchesWhenAsked) {
  TestDatabase db;
  std::vector<std::int64_t> reported;
  InsertWatch watch;
  watch.onBatch = [&](std::int64_t inserted) { reported.push_back(inserted); };
  watch.stopRequested = [&] { return reported.size() == 2; };
  const Result<std::int64_t> inserted = insertMember(db.collection("users").get(), "users", member(3500), watch);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().is(kErrInterrupted)) << inserted.error().text();
  EXPECT_EQ(reported, (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(countIn(db, "users"), 2000);
}

TEST(InsertMember, ADuplicateIdFailsItsBatchAfterTheServerTookTheRest) {
  TestDatabase db;
  std::vector<std::uint8_t> bytes = member(3);
  const std::vector<std::uint8_t> again = member(1, 1);
  bytes.insert(bytes.end(), again.begin(), again.end());

  const Result<std::int64_t> inserted = insertMember(db.collection("users").get(), "users", bytes);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().text().starts_with("insert into users: ")) << inserted.error().text();
  EXPECT_NE(inserted.error().text().find("duplicate key"), std::string::npos) << inserted.error().text();
  EXPECT_EQ(countIn(db, "users"), 3);
}

// What a server stored must be offered back to it: the client's own checks
// (here, of empty field names) are not the judge. Some servers refuse such
// documents themselves, so only the sending is checked.
TEST(InsertMember, LeavesFieldNamesForTheServerToJudge) {
  TestDatabase db;
  CommandLog log(db.client());
  mongo::Document document;
  BSON_APPEND_INT32(document.get(), "_id", 1);
  BSON_APPEND_UTF8(document.get(), "", "empty name");
  BSON_APPEND_UTF8(document.get(), "a.b", "dotted");
  const std::uint8_t* data = bson_get_data(document.get());
  const std::vector<std::uint8_t> bytes(data, data + document.get()->len);

  const Result<std::int64_t> inserted = insertMember(db.collection("dotted").get(), "dotted", bytes);
  EXPECT_EQ(log.named("insert").size(), 1u) << (inserted ? "" : inserted.error().text());
}

}  // namespace
}  // namespace kelvane::backup
