#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore/load/document_batches.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/thread/worker_thread.h"

namespace kelvane::backup {

// Where one collection's batches go, and how many are inserted at once.
struct InsertTarget {
  // Takes the inserts when there is one worker; the caller's thread sends them.
  mongoc_client_t* client = nullptr;
  // Lends each of several workers a client of its own.
  mongoc_client_pool_t* pool = nullptr;
  std::string database;
  std::string collection;
  std::size_t workers = 1;
};

// How a caller follows the inserts and stops them between batches.
struct InsertWatch {
  // Asked before each batch is handed over, and by each worker before it
  // takes one, so from any thread: a stop ends the collection with
  // kErrInterrupted once the batches being inserted have returned; those
  // still queued are dropped.
  StopHook stopRequested;
  // Told the collection's inserted total after each batch the server took
  // documents of (a failed one's share too), on the thread that inserted it;
  // calls never overlap, and the total only grows.
  std::function<void(std::int64_t inserted)> onBatch;
};

// Inserts one collection's batches, each as one insert-many, on the caller's
// thread (one worker, ordered, so that the collection keeps the archived
// order) or unordered on workers with their own clients. Batches
// may come from any producer. The first failure stops the intake: batches
// handed over before the failing one still go in, those after it that are
// already being inserted finish, and the rest are dropped. Of the failures
// seen, the one earliest in the collection is returned. Batches are taken in
// order, so that is the failure a single worker would have stopped at, with
// everything before it inserted as a single worker would have.
class ParallelInserter {
 public:
  explicit ParallelInserter(InsertTarget target, InsertWatch watch = {});
  ~ParallelInserter();  // drops what is queued and waits for the workers
  ParallelInserter(const ParallelInserter&) = delete;
  ParallelInserter& operator=(const ParallelInserter&) = delete;

  // Hands over a batch; waits while the workers are a few batches behind.
  // False once the collection has failed: stop producing and call finish.
  [[nodiscard]] bool submit(DocumentBatch batch);
  // The producer's own failure (a member that does not split, say), which
  // comes after every batch it handed over.
  void fail(Error error);
  // Waits for every batch handed over and returns how many documents the
  // server accepted, or the failure.
  Result<std::int64_t> finish();

 private:
  struct Failure {
    std::int64_t position;  // the first document of the failed batch
    Error error;
  };
  class Writer;

  bool threaded() const { return target_.workers > 1; }
  void record(std::int64_t position, Error error);
  void keep(std::int64_t position, Error error);  // with mutex_ held
  bool failed();
  void count(std::int64_t documents);
  void drop();  // what is queued, with mutex_ held
  void start();
  Status work();
  void stop();

  InsertTarget target_;
  InsertWatch watch_;
  std::int64_t handedOver_ = 0;           // documents, in the batches handed over
  std::unique_ptr<Writer> inlineWriter_;  // one worker only

  std::mutex mutex_;
  std::condition_variable queued_;  // a batch waits, or the intake has closed
  std::condition_variable room_;    // the queue has room, or a failure came
  std::deque<DocumentBatch> queue_;
  std::size_t inFlightBytes_ = 0;  // capacity of the batches queued or being inserted
  bool closed_ = false;
  std::optional<Failure> failure_;
  std::vector<WorkerThread> workers_;

  std::mutex progress_;  // keeps onInserted calls apart and in order
  std::atomic<std::int64_t> inserted_{0};
};

}  // namespace kelvane::backup
