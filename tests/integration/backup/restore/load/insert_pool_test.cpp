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

#include "backup/restore/load/mongo_inserter.h"
#include "support/command_log.h"
#include "support/insert_member.h"
#include "support/test_database.h"

namespace kelvane::backup {
namespace {

using testing::CommandLog;
using testing::countDocuments;
using testing::loadCollection;
using testing::numberedDocuments;
using testing::TestDatabase;
using testing::TestPool;

// The pool's connections to the test's server: its client, and its pool's.
class Connections {
 public:
  Connections(const TestDatabase& db, const TestPool& pool) : connections_(db.client(), pool.get(), db.name()) {}
  InsertPoolSettings settings(std::size_t threads, std::size_t collectionsAtOnce = 1) {
    return {.connections = &connections_, .threads = threads, .collectionsAtOnce = collectionsAtOnce};
  }
  InsertConnections& get() { return connections_; }

 private:
  MongoConnections connections_;
};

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

TEST(InsertPoolOnServer, LoadsEveryDocumentExactlyOnce) {
  for (const std::size_t workers : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    CommandLog onClient(db.client());
    const std::vector<std::uint8_t> member = numberedDocuments(4321);
    Connections connections(db, pool);
    const Result<std::int64_t> inserted = testing::insertMember(connections.get(), member, {.workers = workers});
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
// order it was handed over (one ordered stream each, all of its batches from
// one thread and so on one client), the same threads serve them all, and
// each collection's finish step runs once, after its last batch is in.
TEST(InsertPoolOnServer, LoadsSeveralCollectionsAtOnceEachInItsOrderOnSharedThreads) {
  TestDatabase db;
  const TestPool pool(db);
  const std::vector<std::uint8_t> member = backwards(2500);
  Connections connections(db, pool);
  InsertPool inserter(connections.settings(3, 4));
  std::mutex mutex;
  std::map<std::string, std::int64_t> storedAtFinish;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "c" + std::to_string(i);
    loadCollection(inserter,
                   {.name = name,
                    .finish =
                        [&, name](BatchInserter& connection) {
                          // On the thread's own client: the test's is not for threads.
                          const mongo::CollectionPtr collection(
                              mongoc_client_get_collection(connection.client(), db.name().c_str(), name.c_str()));
                          mongo::Document all;
                          const std::int64_t count = mongoc_collection_count_documents(
                              collection.get(), all.get(), nullptr, nullptr, nullptr, nullptr);
                          const std::lock_guard lock(mutex);
                          storedAtFinish[name] += count;
                          return Status{};
                        }},
                   member);
  }
  const Status done = inserter.wait();
  ASSERT_TRUE(done) << done.error().text();

  std::set<std::thread::id> threads;
  std::map<std::string, std::set<std::thread::id>> threadsOf;
  for (const CommandLog::Command* insert : pool.log().named("insert")) {
    threads.insert(insert->thread);
    bson_iter_t ordered;
    ASSERT_TRUE(bson_iter_init_find(&ordered, insert->body.get(), "ordered"));
    EXPECT_TRUE(bson_iter_as_bool(&ordered));
    bson_iter_t target;
    ASSERT_TRUE(bson_iter_init_find(&target, insert->body.get(), "insert"));
    threadsOf[bson_iter_utf8(&target, nullptr)].insert(insert->thread);
  }
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  for (int i = 0; i < 6; ++i) {
    const std::string name = "c" + std::to_string(i);
    EXPECT_EQ(stored(db, name, false), member) << name << ": natural order is the order handed over";
    EXPECT_EQ(threadsOf[name].size(), 1u) << name << ": its batches came from more than one thread";
    EXPECT_EQ(storedAtFinish[name], 2500) << name << ": finished once, with every document in";
  }
}

// Each collection is created by its prepare step on the client it is handed,
// so that a batch sent before it would have made the collection already and
// failed the create; on threads, c0's create waits until all its batches are
// queued, two of which a free thread could take. The third one's create
// fails: the two before it still load to their end, none of its batches nor
// of those after it is sent, and the error is its own.
TEST(InsertPoolOnServer, AFailedPrepareSendsNoBatchOfItsOrLaterCollectionsAndLetsEarlierOnesEnd) {
  for (const std::size_t threads : {1u, 4u}) {
    TestDatabase db;
    const TestPool pool(db);
    CommandLog onClient(db.client());
    const std::vector<std::uint8_t> member = numberedDocuments(3000);
    Connections connections(db, pool);
    InsertPool inserter(connections.settings(threads, 4));
    std::mutex mutex;
    std::set<std::string> finished;
    std::promise<void> queued;
    const std::shared_future<void> c0Queued = queued.get_future().share();
    for (int i = 0; i < 5; ++i) {
      const std::string name = "c" + std::to_string(i);
      const auto create = [&db, name, threads, c0Queued](BatchInserter& connection) -> Status {
        if (name == "c0" && threads > 1) c0Queued.wait();
        if (name == "c2") return fail("create c2: refused");
        const mongo::DatabasePtr database(mongoc_client_get_database(connection.client(), db.name().c_str()));
        bson_error_t error;
        const mongo::CollectionPtr created(
            mongoc_database_create_collection(database.get(), name.c_str(), nullptr, &error));
        if (!created) return fail(fmt::format("create {}: {}", name, error.message));
        return {};
      };
      if (!loadCollection(inserter,
                          {.name = name,
                           .streams = 2,
                           .prepare = create,
                           .finish =
                               [&, name](BatchInserter&) {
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
TEST(InsertPoolOnServer, ReturnsTheFailureEarliestInTheCollection) {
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
    Connections connections(db, pool);
    const Result<std::int64_t> inserted = testing::insertMember(connections.get(), member, {.workers = workers});
    ASSERT_FALSE(inserted) << workers << " workers";
    EXPECT_TRUE(inserted.error().text().starts_with("insert into c: ")) << inserted.error().text();
    EXPECT_NE(inserted.error().text().find("duplicate key"), std::string::npos)
        << workers << " workers: " << inserted.error().text();
  }
}

}  // namespace
}  // namespace kelvane::backup
