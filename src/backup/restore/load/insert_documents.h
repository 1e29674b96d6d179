#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "backup/restore/load/document_batches.h"
#include "backup/restore/load/insert_pool.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// Cuts a collection member, `bytes` long, into batches as it streams past and
// hands them to the pool as `collection`'s a batch at a time, so that one
// producer can feed several collections in turns; at the member's end it
// closes the collection, or fails it with the member's own fault (a document
// that does not split, a read that fails).
class MemberFeed {
 public:
  enum class Step {
    kMore,     // a batch handed over, and more to come
    kEnded,    // the last batch handed over, the collection closed
    kStopped,  // the pool has stopped or the member failed: no more collections should follow
  };
  MemberFeed(InsertPool& pool, InsertPool::Id collection, ByteSource& member, std::uint64_t bytes, std::string name)
      : pool_(pool), collection_(collection), batches_(member, bytes, std::move(name)) {}
  Step feed();

 private:
  InsertPool& pool_;
  InsertPool::Id collection_;
  DocumentBatches batches_;
  std::size_t last_ = 0;  // the capacity of the last batch
};

// The whole member, fed at once. Returns once the last batch is handed over,
// while the pool may still be inserting it: false when the pool has stopped
// or the member failed.
bool loadMember(InsertPool& pool, InsertPool::Id collection, ByteSource& member, std::uint64_t bytes,
                const std::string& name);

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
  StopHook stopRequested;
  std::function<void(std::int64_t inserted)> onBatch;
};

// Loads one member alone into the target, on a pool of its own; returns how
// many documents the server accepted, or the failure.
Result<std::int64_t> insertMember(const InsertTarget& target, std::span<const std::uint8_t> member,
                                  const InsertWatch& watch = {});

}  // namespace kelvane::backup
