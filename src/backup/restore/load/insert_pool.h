#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore/load/batch_inserter.h"
#include "backup/restore/load/document_batches.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/thread/halt.h"
#include "support/thread/worker_thread.h"

namespace kelvane::backup {

// Where the batches go and how many go at once.
struct InsertPoolSettings {
  // Borrowed. Their own() connection sends everything, on the caller's
  // thread, when the pool has no threads; each thread is lent one of its own
  // with its first step, kept while the pool lives.
  InsertConnections* connections = nullptr;
  // Threads that insert; with fewer than 2, or connections that lend none,
  // none: the caller's thread sends each batch as it is handed over.
  std::size_t threads = 1;
  // Collections being loaded at once; begin() waits for one to end beyond it.
  // At most one per thread, as an ordered collection holds its thread.
  std::size_t collectionsAtOnce = 1;
  // Asked before each batch is handed over and before a thread takes one, so
  // from any thread: a stop ends every collection with kErrInterrupted once
  // the batches being inserted have returned; the queued ones are dropped.
  StopHook stopRequested{};
};

// One collection handed to the pool.
struct CollectionLoad {
  std::string name{};
  // Batches of this collection inserted at once. One sends them as ordered
  // inserts, one after another, all on one connection: the thread that takes
  // the collection's first step serves it alone until it ends, so that its
  // prepare step, every batch and its finish go out on that thread's
  // connection, as from one client inserting them in order, and the
  // collection keeps the order they were handed over in. More send them
  // unordered, side by side, on whichever threads are free.
  std::size_t streams = 1;
  // Told the collection's inserted total after each batch the server took
  // documents of (a failed one's share too); calls for all collections are
  // kept apart, and a collection's total only grows.
  std::function<void(std::int64_t inserted)> onInserted{};
  // Runs before the collection's first batch goes in, on a thread and
  // connection of the pool (the drop and the create), while the collections
  // before it load; collections are prepared in the order begun. Its failure
  // is the collection's: none of its batches is sent, nor any later
  // collection's.
  std::function<Status(BatchInserter& connection)> prepare{};
  // Runs once every batch is in, on the connection that sent the last one
  // (the index builds); its failure is the collection's.
  std::function<Status(BatchInserter& connection)> finish{};
};

// Inserts the batches of several collections, each collection by its own
// streams, on threads and clients that serve one collection after another.
// Collections are begun in order, by one producer; batches may be handed over
// while earlier collections are still loading.
//
// The first failure stops the intake of the failing collection and of every
// later one. Collections begun before the failing one still take batches and
// load to their end, as they would one at a time; in the failing one,
// batches handed over before the failing batch still go in, those after it
// that are being inserted finish, and the rest are dropped, as are the
// queued batches of every later collection. An interrupt drops every queued
// batch. Of the failures seen, the one earliest in the collection earliest
// begun is returned: the one a load of one batch at a time stops at.
class InsertPool {
 public:
  using Id = std::size_t;

  explicit InsertPool(InsertPoolSettings settings);
  ~InsertPool();  // drops what is queued and waits for the threads
  InsertPool(const InsertPool&) = delete;
  InsertPool& operator=(const InsertPool&) = delete;

  // Collections loaded at once: `collectionsAtOnce`, at most the threads
  // that started, and 1 without threads. A producer that feeds more in turns
  // waits in begin() for ever.
  std::size_t collectionsAtOnce() const;
  // Starts a collection once fewer than collectionsAtOnce() are loading;
  // nothing once the pool has failed, so that no more collections are touched.
  [[nodiscard]] std::optional<Id> begin(CollectionLoad load);
  // Waits until a batch of `bytes` (or any, when none is in flight) would
  // find room: a producer that asks before it reads its next batch, as large
  // as its last, holds no batch the pool does not count.
  void waitForRoom(std::size_t bytes);
  // Hands over the collection's next batch; waits while the threads are a
  // few batches behind. False once the collection is stopped (it or one begun
  // before it failed, or the pool was interrupted): stop producing for it.
  [[nodiscard]] bool submit(Id collection, DocumentBatch batch);
  // The producer's own failure for the collection (a member that does not
  // split, a collection that cannot be created), after every batch it handed
  // over.
  void fail(Id collection, Error error);
  // No more batches for the collection: its finish step runs once they are in.
  void close(Id collection);
  // Stops every collection (an interrupt between collections): nothing more
  // is taken, and wait() returns `error` unless a collection failed first.
  void halt(Error error);
  // Waits for every collection and returns the failure, if any.
  Status wait();

 private:
  static constexpr std::int64_t kBeforeEveryBatch = -1;
  static constexpr std::int64_t kAfterEveryBatch = std::numeric_limits<std::int64_t>::max();
  struct Failure {
    std::int64_t position;  // the first document of the failed batch
    Error error;
  };
  struct Collection {
    CollectionLoad load{};
    std::deque<DocumentBatch> queue{};
    std::size_t running = 0;  // batches being inserted, or 1 while preparing or finishing
    bool prepared = false;    // its batches may go in
    bool closed = false;
    bool ended = false;  // finished, or stopped with nothing running
    bool held = false;   // ordered, and served by the thread that took its first step
    std::optional<Failure> failure{};
    std::int64_t handedOver = 0;  // documents, in the batches handed over
    std::int64_t inserted = 0;
  };
  // A connection, asked for when a step needs one.
  using Connection = std::function<Result<BatchInserter*>()>;

  bool threaded() const { return !threads_.empty(); }
  bool failed() const { return firstFailed_.has_value() || halt_.stopped(); }  // with mutex_ held
  void startThreads();
  // A thread's loop: it waits for a step, takes it, and waits again; from
  // the first step of an ordered collection, it serves only that one until
  // it ends.
  Status work();
  // The next step of the collection, with `lock` held on mutex_ and released
  // while it runs: its prepare step, its oldest queued batch, or its finish.
  void takeStep(Id collection, std::unique_lock<std::mutex>& lock, const Connection& connection);
  void sendQueued(Id collection, std::unique_lock<std::mutex>& lock, const Connection& connection);
  // Sends the batch and counts what went in, without mutex_.
  Status send(Collection& c, const DocumentBatch& batch, const Connection& connection);
  // Runs the finish step, without mutex_.
  Status finish(Collection& c, const Connection& connection);
  // With mutex_ held: ends the collection with its finish step's outcome.
  void end(Id collection, const Status& finished);
  // With mutex_ held: records a failure and stops what it stops.
  void keep(Id collection, std::int64_t position, Error error);
  bool stopped(Id collection, const Collection& c) const;  // with mutex_ held
  void settle(Id collection);                              // with mutex_ held
  void drop(Collection& c);                                // its queue, with mutex_ held
  // A collection whose next step the thread may take, or nothing; `serving`
  // is the ordered collection it holds, cleared once that one has ended.
  std::optional<Id> nextWork(std::optional<Id>& serving);  // with mutex_ held
  // Whether a prepared collection has a step to take: a batch, or its finish.
  bool ready(Id collection, const Collection& c) const;  // with mutex_ held
  void count(Collection& c, std::int64_t added);
  // The collection's prepare step, with `lock` held on mutex_ and released
  // while it runs.
  void prepare(Id collection, std::unique_lock<std::mutex>& lock, const Connection& connection);
  // The caller's connection, for a pool without threads.
  Result<BatchInserter*> own();

  InsertPoolSettings settings_;
  std::unique_ptr<BatchInserter> own_;

  std::mutex mutex_;
  std::condition_variable work_;        // a step waits, or the pool is closing
  std::condition_variable room_;        // room in the queues, or a failure came
  std::condition_variable settled_;     // a collection ended
  std::deque<Collection> collections_;  // by Id; a deque keeps each in place
  std::size_t loading_ = 0;             // begun and not ended
  std::size_t queued_ = 0;              // batches, over all collections
  std::size_t inFlightBytes_ = 0;       // capacity of the batches queued or being inserted
  std::optional<Id> firstFailed_;       // the earliest collection that failed
  // Interrupted, so that nothing more is taken; with why halt() was called.
  Halt halt_;
  Id firstOpen_ = 0;  // collections before it have all ended
  bool closing_ = false;
  std::vector<WorkerThread> threads_;

  std::mutex progress_;  // keeps onInserted calls apart
};

}  // namespace kelvane::backup
