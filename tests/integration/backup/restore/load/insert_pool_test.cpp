#include "backup/restore/load/insert_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/restore/load/insert_documents.h"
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

InsertPoolSettings settings(const TestDatabase& db, const TestPool& pool, std::size_t threads,
                            std::size_t collectionsAtOnce = 1) {
  return {.client = db.client(),
          .pool = pool.get(),
          .database = db.name(),
          .threads = threads,
          .collectionsAtOnce = collectionsAtOnce};
}

// Hands `member` to the pool as one collection, batch by batch, as the restore
// does.
// Nothing once the pool has failed.
std::optional<InsertPool::Id> load(InsertPool& pool, CollectionLoad collection, std::span<const std::uint8_t> member) {
  const std::string name = collection.name;
  const std::optional<InsertPool::Id> id = pool.begin(std::move(collection));
  if (!id) return std::nullopt;
  MemorySource source(member);
  loadMember(pool, *id, source, member.size(), name);
  return id;
}

Result<std::int64_t> insertAll(InsertPool& pool, std::size_t streams, std::span<const std::uint8_t> member) {
  const InsertPool::Id id = load(pool, {.name = "c", .streams = streams}, member).value();
  if (Status done = pool.wait(); !done) return fail(done.error());
  return pool.inserted(id);
}

// The collection's documents as the bytes the server returns, sorted by _id
// or in natural order.
std::vector<std::uint8_t> stored(const TestDatabase& db, const std::string& name, bool byId = true) {
  mongo::Document filter;
  mongo::Document options;
  mongo::Document sort;
  BSON_APPEND_INT32(sort.get(), "_id", 1);
  if (byId) BSON_APPEND_DOCUMENT(options.get(), "sort", sort.get());
  const mongo::CursorPtr cursor(
      mongoc_collection_find_with_opts(db.collection(name).get(), filter.get(), options.get(), nullptr));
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

// Documents whose _ids run backwards, so that natural order and _id order
// differ.
std::vector<std::uint8_t> backwards(int count) {
  std::vector<std::uint8_t> member;
  for (int i = count; i > 0; --i) {
    const std::vector<std::uint8_t> document = withEmail(i, "u" + std::to_string(i) + "@x");
    member.insert(member.end(), document.begin(), document.end());
  }
  return member;
}

TEST(InsertPool, LoadsEveryDocumentExactlyOnce) {
  for (const std::size_t workers : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    CommandLog onClient(db.client());
    const std::vector<std::uint8_t> member = numberedDocuments(4321);
    InsertPool inserter(settings(db, pool, workers));
    const Result<std::int64_t> inserted = insertAll(inserter, workers, member);
    ASSERT_TRUE(inserted) << inserted.error().text();
    EXPECT_EQ(*inserted, 4321) << workers << " workers";
    EXPECT_EQ(stored(db, "c"), member) << workers << " workers: every document once, byte for byte";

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

// Six collections, four at once, on three threads: each comes back in the
// order it was handed over (one ordered stream each), the same threads serve
// them all, and each collection's finish step runs once, after its last
// batch is in.
TEST(InsertPool, LoadsSeveralCollectionsAtOnceEachInItsOrderOnSharedThreads) {
  TestDatabase db;
  const TestPool pool(db);
  const std::vector<std::uint8_t> member = backwards(2500);
  InsertPool inserter(settings(db, pool, 3, 4));
  std::mutex mutex;
  std::map<std::string, std::int64_t> storedAtFinish;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "c" + std::to_string(i);
    load(inserter,
         {.name = name,
          .finish =
              [&, name](mongoc_client_t* client) {
                // On the thread's own client: the test's is not for threads.
                const mongo::CollectionPtr collection(
                    mongoc_client_get_collection(client, db.name().c_str(), name.c_str()));
                mongo::Document all;
                const std::int64_t count =
                    mongoc_collection_count_documents(collection.get(), all.get(), nullptr, nullptr, nullptr, nullptr);
                const std::lock_guard lock(mutex);
                storedAtFinish[name] += count;
                return Status{};
              }},
         member);
  }
  const Status done = inserter.wait();
  ASSERT_TRUE(done) << done.error().text();

  std::set<std::thread::id> threads;
  for (const CommandLog::Command* insert : pool.log().named("insert")) {
    threads.insert(insert->thread);
    bson_iter_t ordered;
    ASSERT_TRUE(bson_iter_init_find(&ordered, insert->body.get(), "ordered"));
    EXPECT_TRUE(bson_iter_as_bool(&ordered));
  }
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  for (int i = 0; i < 6; ++i) {
    const std::string name = "c" + std::to_string(i);
    EXPECT_EQ(stored(db, name, false), member) << name << ": natural order is the order handed over";
    EXPECT_EQ(storedAtFinish[name], 2500) << name << ": finished once, with every document in";
  }
}

// The third of five collections holds a bad document in its second batch:
// the two before it load to their end and finish, it keeps what went in
// before its failure and is not finished, and the error is its own. (Those
// after it were loading at the same time: they stop wherever it found them.)
TEST(InsertPool, AFailureLetsEarlierCollectionsEndAndStopsLaterOnes) {
  TestDatabase db;
  const TestPool pool(db);
  const std::vector<std::uint8_t> good = numberedDocuments(3000);
  // The 1500th document loses its closing zero byte.
  std::vector<std::uint8_t> bad = numberedDocuments(1500);
  bad.back() = 0x01;
  const std::vector<std::uint8_t> rest = numberedDocuments(1500, 1500);
  bad.insert(bad.end(), rest.begin(), rest.end());
  InsertPool inserter(settings(db, pool, 4, 4));
  std::mutex mutex;
  std::set<std::string> finished;
  std::vector<std::optional<InsertPool::Id>> ids;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "c" + std::to_string(i);
    ids.push_back(load(inserter,
                       {.name = name,
                        .finish =
                            [&, name](mongoc_client_t*) {
                              const std::lock_guard lock(mutex);
                              finished.insert(name);
                              return Status{};
                            }},
                       i == 2 ? bad : good));
  }
  const Status done = inserter.wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "insert into c2: document 1500 does not end in a zero byte");
  EXPECT_EQ(countDocuments(db, "c0"), 3000);
  EXPECT_EQ(countDocuments(db, "c1"), 3000);
  EXPECT_EQ(countDocuments(db, "c2"), 1000) << "the batch before the bad one, and nothing after it";
  EXPECT_EQ(inserter.inserted(ids[2].value()), 1000);
  EXPECT_TRUE(finished.contains("c0") && finished.contains("c1"));
  EXPECT_FALSE(finished.contains("c2"));
}

// Each collection is created by its prepare step on the client it is handed,
// so that a batch sent before it would have made the collection already and
// failed the create; on threads, c0's create waits until all its batches are
// queued, two of which a free thread could take. The third one's create
// fails: the two before it still load to their end, none of its batches nor
// of those after it is sent, and the error is its own.
TEST(InsertPool, AFailedPrepareSendsNoBatchOfItsOrLaterCollectionsAndLetsEarlierOnesEnd) {
  for (const std::size_t threads : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    CommandLog onClient(db.client());
    const std::vector<std::uint8_t> member = numberedDocuments(3000);
    InsertPool inserter(settings(db, pool, threads, 4));
    std::mutex mutex;
    std::set<std::string> finished;
    std::promise<void> queued;
    const std::shared_future<void> c0Queued = queued.get_future().share();
    for (int i = 0; i < 5; ++i) {
      const std::string name = "c" + std::to_string(i);
      const auto create = [&db, name, threads, c0Queued](mongoc_client_t* client) -> Status {
        if (name == "c0" && threads > 1) c0Queued.wait();
        if (name == "c2") return fail("create c2: refused");
        const mongo::DatabasePtr database(mongoc_client_get_database(client, db.name().c_str()));
        bson_error_t error;
        const mongo::CollectionPtr created(
            mongoc_database_create_collection(database.get(), name.c_str(), nullptr, &error));
        if (!created) return fail(fmt::format("create {}: {}", name, error.message));
        return {};
      };
      if (!load(inserter,
                {.name = name,
                 .streams = 2,
                 .prepare = create,
                 .finish =
                     [&, name](mongoc_client_t*) {
                       const std::lock_guard lock(mutex);
                       finished.insert(name);
                       return Status{};
                     }},
                member)) {
        break;
      }
      if (i == 0) queued.set_value();
    }
    const Status done = inserter.wait();
    ASSERT_FALSE(done) << threads << " threads";
    EXPECT_EQ(done.error().text(), "create c2: refused");
    EXPECT_EQ(countDocuments(db, "c0"), 3000) << threads << " threads";
    EXPECT_EQ(countDocuments(db, "c1"), 3000) << threads << " threads";
    EXPECT_EQ(finished, (std::set<std::string>{"c0", "c1"})) << threads << " threads";
    for (const CommandLog* log : {&pool.log(), static_cast<const CommandLog*>(&onClient)}) {
      for (const CommandLog::Command* insert : log->named("insert")) {
        bson_iter_t target;
        ASSERT_TRUE(bson_iter_init_find(&target, insert->body.get(), "insert"));
        const std::string name = bson_iter_utf8(&target, nullptr);
        EXPECT_TRUE(name == "c0" || name == "c1") << name << ", " << threads << " threads";
      }
    }
  }
}

// A duplicate key in the second batch (a unique index is already there) and a
// document without its closing zero byte in the fourth: the second fails on
// the spot, the first only once the server has answered, and yet the error is
// the one a single worker stops at.
TEST(InsertPool, ReturnsTheFailureEarliestInTheCollection) {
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
    InsertPool inserter(settings(db, pool, workers));
    const Result<std::int64_t> inserted = insertAll(inserter, workers, member);
    ASSERT_FALSE(inserted) << workers << " workers";
    EXPECT_TRUE(inserted.error().text().starts_with("insert into c: ")) << inserted.error().text();
    EXPECT_NE(inserted.error().text().find("duplicate key"), std::string::npos)
        << workers << " workers: " << inserted.error().text();
  }
}

TEST(InsertPool, AFailureStopsTheIntake) {
  TestDatabase db;
  const TestPool pool(db);
  std::vector<std::uint8_t> member = numberedDocuments(40000);
  member[member[0] - 1] = 0x01;  // the first document loses its closing zero byte
  InsertPool inserter(settings(db, pool, 4));
  const Result<std::int64_t> inserted = insertAll(inserter, 4, member);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "insert into c: document 1 does not end in a zero byte");
  EXPECT_LT(countDocuments(db, "c"), 39000) << "every batch went in after the first failed";
}

// A stop seen once two batches are in ends the collection after the batches
// being inserted: whole batches only, each of them told, the queued dropped.
TEST(InsertPool, StopsBetweenBatchesAndTellsTheGrowingTotal) {
  for (const std::size_t workers : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    std::atomic<bool> stop{false};
    std::vector<std::int64_t> totals;  // written by one worker at a time
    InsertPoolSettings stoppable = settings(db, pool, workers);
    stoppable.stopRequested = [&] { return stop.load(); };
    InsertPool inserter(stoppable);
    const InsertPool::Id id = load(inserter,
                                   {.name = "c",
                                    .streams = workers,
                                    .onInserted =
                                        [&](std::int64_t total) {
                                          totals.push_back(total);
                                          if (total >= 2000) stop = true;
                                        }},
                                   numberedDocuments(20000))
                                  .value();
    const Status done = inserter.wait();
    ASSERT_FALSE(done) << workers << " workers";
    EXPECT_TRUE(done.error().is(kErrInterrupted)) << done.error().text();
    ASSERT_GE(totals.size(), 2u);
    // The one that saw the stop, and at most the others then in flight.
    EXPECT_LE(totals.size(), 1 + workers) << workers << " workers";
    for (std::size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(totals[i], 1000 * static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(countDocuments(db, "c"), totals.back()) << workers << " workers";
    EXPECT_EQ(inserter.inserted(id), totals.back());
  }
}

TEST(InsertPool, AnEmptyCollectionSendsNothingAndTakesNoConnection) {
  TestDatabase db;
  const TestPool pool(db);
  InsertPool inserter(settings(db, pool, 4));
  const Result<std::int64_t> inserted = insertAll(inserter, 4, {});
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 0);
  EXPECT_TRUE(pool.log().named("insert").empty());
}

}  // namespace
}  // namespace kelvane::backup
