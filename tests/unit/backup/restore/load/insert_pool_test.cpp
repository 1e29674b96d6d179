#include "backup/restore/load/insert_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/restore/load/member_feed.h"
#include "support/fake_connections.h"
#include "support/insert_member.h"
#include "support/io/memory_source.h"

namespace kelvane::backup {
namespace {

using testing::FakeConnections;
using testing::loadCollection;

// `count` documents of 16 bytes, back to back: {"n": <int64>}, whose contents
// the pool never looks at.
std::vector<std::uint8_t> documents(int count) {
  static constexpr std::uint8_t kDocument[] = {16, 0, 0, 0, 0x12, 'n', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> member;
  for (int i = 0; i < count; ++i) member.insert(member.end(), std::begin(kDocument), std::end(kDocument));
  return member;
}

std::vector<std::int64_t> firstsOf(int batches) {
  std::vector<std::int64_t> firsts;
  for (int i = 0; i < batches; ++i) firsts.push_back(static_cast<std::int64_t>(i) * kInsertBatchSize);
  return firsts;
}

InsertOutcome insertedAll(const DocumentBatch& batch) {
  return {.inserted = static_cast<std::int64_t>(batch.documents.size())};
}

// Something a thread waits on until another says so.
class Signal {
 public:
  void raise() {
    {
      const std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Counts batches begun, for a batch that waits until enough others are in.
class Counter {
 public:
  void add() {
    {
      const std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void waitFor(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Collections loaded at once from one producer, a batch of each in turn as
// the restore feeds them, each by one ordered stream, on a server that takes
// a while over each batch (no outcome depends on how long): no collection
// ever has two batches in flight, each gets its batches in the order handed
// over, and its prepare step, every batch and its finish go out on one
// connection, however many threads serve how many collections; several
// connections load at once when there are threads.
TEST(InsertPool, KeepsEachOrderedCollectionOnOneConnectionOneBatchAtATime) {
  struct Case {
    std::size_t threads;
    std::size_t collectionsAtOnce;
    std::size_t collections;
  };
  for (const Case c : {Case{1, 4, 6}, Case{4, 4, 6}, Case{4, 8, 10}, Case{8, 8, 10}, Case{16, 4, 6}}) {
    const std::string what = fmt::format("{} threads, {} at once", c.threads, c.collectionsAtOnce);
    std::mutex mutex;
    std::minstd_rand pause(7);
    FakeConnections connections([&](const std::string&, const DocumentBatch& batch) {
      // A first batch long enough for the producer to queue the next ones
      // behind it, which a free thread would take at once; the others of
      // varied lengths, so that the threads take turns.
      std::chrono::microseconds wait(20000);
      if (batch.first > 0) {
        const std::lock_guard lock(mutex);
        wait = std::chrono::microseconds(pause() % 2000);
      }
      std::this_thread::sleep_for(wait);
      return insertedAll(batch);
    });
    // The connections each collection's steps ran on, its batches' included.
    std::map<std::string, std::set<std::size_t>> stepsOn;
    std::map<std::string, int> finished;
    const auto on = [&](const std::string& name, BatchInserter& connection) {
      const std::lock_guard lock(mutex);
      stepsOn[name].insert(FakeConnections::numberOf(connection));
    };
    std::vector<CollectionLoad> loads;
    for (std::size_t i = 0; i < c.collections; ++i) {
      const std::string name = "c" + std::to_string(i);
      loads.push_back({.name = name,
                       .prepare =
                           [&, name](BatchInserter& connection) {
                             on(name, connection);
                             return Status{};
                           },
                       .finish =
                           [&, name](BatchInserter& connection) {
                             on(name, connection);
                             const std::lock_guard lock(mutex);
                             ++finished[name];
                             return Status{};
                           }});
    }
    InsertPool pool({.connections = &connections, .threads = c.threads, .collectionsAtOnce = c.collectionsAtOnce});
    EXPECT_TRUE(testing::loadInTurns(pool, std::move(loads), documents(6 * kInsertBatchSize + 10))) << what;
    const Status done = pool.wait();
    ASSERT_TRUE(done) << what << ": " << done.error().text();
    EXPECT_EQ(connections.overlaps(), 0u) << what;
    EXPECT_EQ(connections.switches(), 0u) << what;
    std::set<std::size_t> used;
    for (const FakeConnections::Sent& sent : connections.sent()) {
      EXPECT_TRUE(sent.ordered) << sent.collection;
      stepsOn[sent.collection].insert(sent.connection);
      used.insert(sent.connection);
    }
    for (std::size_t i = 0; i < c.collections; ++i) {
      const std::string name = "c" + std::to_string(i);
      EXPECT_EQ(connections.firsts(name), firstsOf(7)) << name << ", " << what;
      EXPECT_EQ(stepsOn[name].size(), 1u) << name << ", " << what << ": its steps ran on several connections";
      EXPECT_EQ(finished[name], 1) << name << ", " << what;
    }
    if (c.threads == 1) {
      EXPECT_EQ(used, std::set<std::size_t>{0}) << "without threads, the caller's own connection sends everything";
    } else {
      EXPECT_GT(used.size(), 1u) << what << ": the collections did not load side by side";
      EXPECT_FALSE(used.contains(0)) << what;
    }
  }
}

// A batch that fails, having stored 400 of its documents, ends the
// collection with its error: at one worker nothing after it is sent; at four,
// those being inserted beside it finish, and the queued ones are dropped.
// Every document the server took is told, the failed batch's share too.
TEST(InsertPool, AFailedBatchDropsTheQueuedOnesAndLetsThoseInFlightFinish) {
  for (const std::size_t workers : {1u, 4u}) {
    Counter begun;
    Signal stopped;
    FakeConnections connections([&](const std::string&, const DocumentBatch& batch) -> InsertOutcome {
      begun.add();
      if (batch.first == 0) {
        // Fails once every thread holds a batch, so that none is free to
        // take a queued one before the failure is kept.
        begun.waitFor(static_cast<int>(workers));
        return {.inserted = 400, .status = fail("refused at document 401")};
      }
      stopped.wait();
      return insertedAll(batch);
    });
    InsertPool pool({.connections = &connections, .threads = workers});
    std::int64_t total = 0;
    const InsertPool::Id id =
        pool.begin({.name = "c", .streams = workers, .onInserted = [&](std::int64_t told) { total = told; }}).value();
    const std::vector<std::uint8_t> member = documents(40 * kInsertBatchSize);
    MemorySource source(member);
    EXPECT_FALSE(testing::loadMember(pool, id, source, member.size(), "c")) << "the intake went on after a failure";
    stopped.raise();
    const Status done = pool.wait();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "insert into c: refused at document 401");
    EXPECT_EQ(connections.firsts("c").size(), workers) << "the failed batch and those in flight beside it, no more";
    EXPECT_EQ(total, 400 + static_cast<std::int64_t>((workers - 1) * kInsertBatchSize)) << workers << " workers";
  }
}

// The second batch fails only after the fourth has failed: the error returned
// is the second's, the one a single worker stops at. One worker sends nothing
// after it; at four, the third was taken before the fourth and goes in.
TEST(InsertPool, ReturnsTheFailureEarliestInTheCollection) {
  for (const std::size_t workers : {1u, 4u}) {
    Signal fourthFailed;
    FakeConnections connections([&](const std::string&, const DocumentBatch& batch) -> InsertOutcome {
      if (batch.first == 3000) {
        fourthFailed.raise();
        return {.status = fail("the fourth")};
      }
      if (batch.first == 1000) {
        if (workers > 1) fourthFailed.wait();
        return {.status = fail("the second")};
      }
      return insertedAll(batch);
    });
    const Result<std::int64_t> inserted =
        testing::insertMember(connections, documents(6 * kInsertBatchSize), {.workers = workers});
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().text(), "insert into c: the second") << workers << " workers";
    const std::vector<std::int64_t> sent = connections.firsts("c");
    if (workers == 1) {
      EXPECT_EQ(sent, firstsOf(2));
    } else {
      // Taken before the fourth, which failed first.
      EXPECT_TRUE(std::ranges::find(sent, 2000) != sent.end());
    }
  }
}

// Five collections, four at once; the third fails in its second batch or in
// its prepare step. The two before it load to their end and are finished;
// the third is not finished, and no batch of it (after a failed prepare) or
// of a later one (after a failed prepare, none at all) is sent once the
// failure is kept; no batch goes in before its collection is prepared; the
// error is the third's.
TEST(InsertPool, AFailureLetsEarlierCollectionsEndAndStopsLaterOnes) {
  for (const bool inPrepare : {false, true}) {
    for (const std::size_t threads : {1u, 4u}) {
      std::mutex mutex;
      std::set<std::string> prepared;
      std::set<std::string> finished;
      FakeConnections connections([&](const std::string& name, const DocumentBatch& batch) -> InsertOutcome {
        {
          const std::lock_guard lock(mutex);
          if (!prepared.contains(name)) return {.status = fail("sent before its prepare step")};
        }
        if (!inPrepare && name == "c2" && batch.first == 1000) return {.status = fail("refused")};
        return insertedAll(batch);
      });
      InsertPool pool({.connections = &connections, .threads = threads, .collectionsAtOnce = 4});
      const std::vector<std::uint8_t> member = documents(3 * kInsertBatchSize);
      for (int i = 0; i < 5; ++i) {
        const std::string name = "c" + std::to_string(i);
        const auto prepare = [&, name](BatchInserter&) -> Status {
          if (inPrepare && name == "c2") return fail("create c2: refused");
          const std::lock_guard lock(mutex);
          prepared.insert(name);
          return {};
        };
        const auto finish = [&, name](BatchInserter&) -> Status {
          const std::lock_guard lock(mutex);
          finished.insert(name);
          return {};
        };
        if (!loadCollection(pool, {.name = name, .prepare = prepare, .finish = finish}, member)) break;
      }
      const std::string what = std::string(inPrepare ? "prepare" : "batch") + ", " + std::to_string(threads);
      const Status done = pool.wait();
      ASSERT_FALSE(done) << what;
      EXPECT_EQ(done.error().text(), inPrepare ? "create c2: refused" : "insert into c2: refused") << what;
      EXPECT_EQ(connections.firsts("c0"), firstsOf(3)) << what;
      EXPECT_EQ(connections.firsts("c1"), firstsOf(3)) << what;
      EXPECT_EQ(finished, (std::set<std::string>{"c0", "c1"})) << what;
      if (inPrepare) {
        EXPECT_TRUE(connections.firsts("c2").empty()) << what;
        EXPECT_TRUE(connections.firsts("c3").empty()) << what;
        EXPECT_TRUE(connections.firsts("c4").empty()) << what;
      } else {
        EXPECT_EQ(connections.firsts("c2"), firstsOf(2)) << what << ": nothing after the failed batch";
      }
    }
  }
}

// A stop seen once two batches are in ends the collection after the batches
// being inserted: whole batches only, each of them told, the queued dropped.
TEST(InsertPool, StopsBetweenBatchesAndTellsTheGrowingTotal) {
  for (const std::size_t workers : {1u, 4u}) {
    FakeConnections connections;
    std::atomic<bool> stop{false};
    std::vector<std::int64_t> totals;  // told by one thread at a time
    const Result<std::int64_t> inserted = testing::insertMember(connections, documents(20 * kInsertBatchSize),
                                                                {.workers = workers,
                                                                 .stopRequested = [&] { return stop.load(); },
                                                                 .onInserted =
                                                                     [&](std::int64_t total) {
                                                                       totals.push_back(total);
                                                                       if (total >= 2000) stop = true;
                                                                     }});
    ASSERT_FALSE(inserted) << workers << " workers";
    EXPECT_TRUE(inserted.error().is(kErrInterrupted)) << inserted.error().text();
    ASSERT_GE(totals.size(), 2u);
    // The one that saw the stop, and at most the others then in flight.
    EXPECT_LE(totals.size(), 1 + workers) << workers << " workers";
    for (std::size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(totals[i], 1000 * static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(connections.sent().size(), totals.size()) << workers << " workers: a batch sent after the stop";
  }
}

// A halt (an interrupt between collections, a thread that failed) drops what
// is queued once the batch in flight is in, and wait() returns the first
// halt's error.
TEST(InsertPool, AHaltDropsTheQueuedBatchesAndReturnsItsError) {
  Counter begun;
  Signal halted;
  FakeConnections connections([&](const std::string&, const DocumentBatch& batch) {
    begun.add();
    halted.wait();
    return insertedAll(batch);
  });
  InsertPool pool({.connections = &connections, .threads = 4});
  const InsertPool::Id id = pool.begin({.name = "c"}).value();
  const std::vector<std::uint8_t> member = documents(5 * kInsertBatchSize);
  MemorySource source(member);
  MemberFeed feed(pool, id, source, member.size(), "c");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(feed.feed(), MemberFeed::Step::kMore);
  begun.waitFor(1);
  pool.halt(Error("interrupted between collections"));
  pool.halt(Error("a later halt"));
  halted.raise();
  EXPECT_EQ(feed.feed(), MemberFeed::Step::kStopped);
  const Status done = pool.wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "interrupted between collections");
  EXPECT_EQ(connections.firsts("c"), firstsOf(1)) << "a queued batch was sent after the halt";
}

// A collection without documents sends nothing and holds no connection; one
// whose thread is lent none fails with why, and those before it still load.
TEST(InsertPool, SendsNothingForAnEmptyCollectionAndFailsWithoutAConnection) {
  FakeConnections none;
  const Result<std::int64_t> empty = testing::insertMember(none, {}, {.workers = 4});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, 0);
  EXPECT_TRUE(none.sent().empty());
  EXPECT_EQ(none.lent(), 0u);

  FakeConnections refusing({}, true, 0);
  const Result<std::int64_t> refused = testing::insertMember(refusing, documents(10), {.workers = 4});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "insert into c: no connection left to lend");
}

// Connections that lend none keep every batch on the caller's thread, in
// order, however many threads were asked for.
TEST(InsertPool, SendsOnTheCallersThreadWhenNoConnectionIsLent) {
  FakeConnections connections({}, false);
  const Result<std::int64_t> inserted =
      testing::insertMember(connections, documents(3 * kInsertBatchSize + 1), {.workers = 4});
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(*inserted, 3001);
  EXPECT_EQ(connections.firsts("c"), firstsOf(4));
  for (const FakeConnections::Sent& sent : connections.sent()) EXPECT_EQ(sent.thread, std::this_thread::get_id());
  EXPECT_EQ(connections.lent(), 0u);
}

}  // namespace
}  // namespace kelvane::backup
