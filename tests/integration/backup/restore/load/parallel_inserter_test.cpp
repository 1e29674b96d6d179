#include "backup/restore/load/parallel_inserter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/restore/load/document_batches.h"
#include "support/command_log.h"
#include "support/io/memory_source.h"
#include "support/test_database.h"

namespace kelvane::backup {
namespace {

using testing::CommandLog;
using testing::countDocuments;
using testing::numberedDocuments;
using testing::TestDatabase;
using testing::TestPool;

InsertTarget target(const TestDatabase& db, const TestPool& pool, std::size_t workers) {
  return {.client = db.client(), .pool = pool.get(), .database = db.name(), .collection = "c", .workers = workers};
}

// Hands `member` to the inserter batch by batch, as the restore does.
Result<std::int64_t> insertAll(ParallelInserter& inserter, std::span<const std::uint8_t> member) {
  MemorySource source(member);
  DocumentBatches batches(source, member.size(), "c");
  for (;;) {
    Result<DocumentBatch> batch = batches.next();
    if (!batch) return fail(batch.error());
    if (batch->documents.empty() || !inserter.submit(std::move(*batch))) break;
  }
  return inserter.finish();
}

// The collection's documents in _id order, as the bytes the server returns.
std::vector<std::uint8_t> storedById(const TestDatabase& db) {
  mongo::Document filter;
  mongo::Document options;
  mongo::Document sort;
  BSON_APPEND_INT32(sort.get(), "_id", 1);
  BSON_APPEND_DOCUMENT(options.get(), "sort", sort.get());
  const mongo::CursorPtr cursor(
      mongoc_collection_find_with_opts(db.collection("c").get(), filter.get(), options.get(), nullptr));
  std::vector<std::uint8_t> bytes;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    bytes.insert(bytes.end(), bson_get_data(document), bson_get_data(document) + document->len);
  }
  return bytes;
}

// {_id: id, email: email}.
std::vector<std::uint8_t> withEmail(int id, const std::string& email) {
  mongo::Document document;
  BSON_APPEND_INT32(document.get(), "_id", id);
  BSON_APPEND_UTF8(document.get(), "email", email.c_str());
  return {bson_get_data(document.get()), bson_get_data(document.get()) + document.get()->len};
}

TEST(ParallelInserter, LoadsEveryDocumentExactlyOnce) {
  for (const std::size_t workers : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    CommandLog onClient(db.client());
    const std::vector<std::uint8_t> member = numberedDocuments(4321);
    ParallelInserter inserter(target(db, pool, workers));
    const Result<std::int64_t> inserted = insertAll(inserter, member);
    ASSERT_TRUE(inserted) << inserted.error().text();
    EXPECT_EQ(*inserted, 4321) << workers << " workers";
    EXPECT_EQ(storedById(db), member) << workers << " workers: every document once, byte for byte";

    // One worker sends on the caller's client; several on the pool's, from
    // threads of their own, and no insert carries more than a batch.
    const std::vector<const CommandLog::Command*> inserts =
        workers == 1 ? onClient.named("insert") : pool.log().named("insert");
    EXPECT_EQ((workers == 1 ? pool.log() : static_cast<const CommandLog&>(onClient)).named("insert").size(), 0u);
    std::multiset<int> batches;
    std::set<std::thread::id> threads;
    for (const CommandLog::Command* insert : inserts) {
      batches.insert(testing::arrayLength(insert->body.get(), "documents"));
      threads.insert(insert->thread);
    }
    EXPECT_EQ(batches, (std::multiset<int>{1000, 1000, 1000, 1000, 321})) << workers << " workers";
    if (workers == 1) {
      EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
    } else {
      EXPECT_GT(threads.size(), 1u) << "one worker sent every batch";
      EXPECT_LE(threads.size(), workers);
    }
  }
}

// A duplicate key in the second batch (a unique index is already there) and a
// document without its closing zero byte in the fourth: the second fails on
// the spot, the first only once the server has answered, and yet the error is
// the one a single worker stops at.
TEST(ParallelInserter, ReturnsTheFailureEarliestInTheCollection) {
  for (const std::size_t workers : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    mongo::Document keys;
    BSON_APPEND_INT32(keys.get(), "email", 1);
    mongo::Document index;
    BSON_APPEND_DOCUMENT(index.get(), "key", keys.get());
    BSON_APPEND_UTF8(index.get(), "name", "email_1");
    BSON_APPEND_BOOL(index.get(), "unique", true);
    mongo::Document command;
    BSON_APPEND_UTF8(command.get(), "createIndexes", "c");
    bson_t indexes;
    BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT(&indexes, "0", index.get());
    bson_append_array_end(command.get(), &indexes);
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(db.client(), db.name().c_str(), command.get(), nullptr, nullptr, &error))
        << error.message;

    std::vector<std::uint8_t> member;
    for (int i = 0; i < 6000; ++i) {
      std::vector<std::uint8_t> document = withEmail(i, i == 1500 ? "u1400@x" : "u" + std::to_string(i) + "@x");
      if (i == 3500) document.back() = 0x01;
      member.insert(member.end(), document.begin(), document.end());
    }
    ParallelInserter inserter(target(db, pool, workers));
    const Result<std::int64_t> inserted = insertAll(inserter, member);
    ASSERT_FALSE(inserted) << workers << " workers";
    EXPECT_TRUE(inserted.error().text().starts_with("insert into c: ")) << inserted.error().text();
    EXPECT_NE(inserted.error().text().find("duplicate key"), std::string::npos)
        << workers << " workers: " << inserted.error().text();
  }
}

TEST(ParallelInserter, AFailureStopsTheIntake) {
  TestDatabase db;
  const TestPool pool(db);
  std::vector<std::uint8_t> member = numberedDocuments(40000);
  member[member[0] - 1] = 0x01;  // the first document loses its closing zero byte
  ParallelInserter inserter(target(db, pool, 4));
  const Result<std::int64_t> inserted = insertAll(inserter, member);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "insert into c: document 1 does not end in a zero byte");
  EXPECT_LT(countDocuments(db, "c"), 39000) << "every batch went in after the first failed";
}

// A stop seen once two batches are in ends the collection after the batches
// being inserted: whole batches only, each of them told, the queued dropped.
TEST(ParallelInserter, StopsBetweenBatchesAndTellsTheGrowingTotal) {
  for (const std::size_t workers : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    std::atomic<bool> stop{false};
    std::vector<std::int64_t> totals;  // written by one worker at a time
    InsertWatch watch{
        .stopRequested = [&] { return stop.load(); },
        .onBatch =
            [&](std::int64_t total) {
              totals.push_back(total);
              if (total >= 2000) stop = true;
            },
    };
    ParallelInserter inserter(target(db, pool, workers), watch);
    const Result<std::int64_t> inserted = insertAll(inserter, numberedDocuments(20000));
    ASSERT_FALSE(inserted) << workers << " workers";
    EXPECT_TRUE(inserted.error().is(kErrInterrupted)) << inserted.error().text();
    ASSERT_GE(totals.size(), 2u);
    // The one that saw the stop, and at most the others then in flight.
    EXPECT_LE(totals.size(), 1 + workers) << workers << " workers";
    for (std::size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(totals[i], 1000 * static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(countDocuments(db, "c"), totals.back()) << workers << " workers";
  }
}

TEST(ParallelInserter, AnEmptyCollectionSendsNothingAndTakesNoConnection) {
  TestDatabase db;
  const TestPool pool(db);
  ParallelInserter inserter(target(db, pool, 4));
  const Result<std::int64_t> inserted = inserter.finish();
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 0);
  EXPECT_TRUE(pool.log().named("insert").empty());
}

}  // namespace
}  // namespace kelvane::backup
