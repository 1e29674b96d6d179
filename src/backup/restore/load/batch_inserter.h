#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backup/restore/load/document_batches.h"
#include "support/error/error.h"

namespace kelvane::backup {

// What one insert of a batch came to.
struct InsertOutcome {
  // Documents the server took, which a failed insert may leave above zero.
  std::int64_t inserted = 0;
  Status status{};
};

// One connection to the target as the insert pool uses it: the pool's only
// way to the database, so that its ordering and its failures can be tried
// against a fake.
class BatchInserter {
 public:
  BatchInserter() = default;
  virtual ~BatchInserter() = default;
  BatchInserter(const BatchInserter&) = delete;
  BatchInserter& operator=(const BatchInserter&) = delete;

  // Sends the batch into `collection`: one ordered insert when `ordered`,
  // which stores the documents in the order given; unordered otherwise, which
  // lets the server go on past a refused document.
  virtual InsertOutcome insert(const std::string& collection, bool ordered, const DocumentBatch& batch) = 0;
  // The client under it, on which a collection's steps around its inserts
  // run (the drop, the create, the index builds); a fake has none.
  virtual mongoc_client_t* client() const = 0;
};

// Where the insert pool's connections come from.
class InsertConnections {
 public:
  InsertConnections() = default;
  virtual ~InsertConnections() = default;
  InsertConnections(const InsertConnections&) = delete;
  InsertConnections& operator=(const InsertConnections&) = delete;

  // The caller's own connection, for a pool that sends on the caller's thread.
  virtual std::unique_ptr<BatchInserter> own() = 0;
  // Whether lend() gives connections at all: a pool has threads only then.
  virtual bool lends() const = 0;
  // A connection of its own for a thread of the pool, given back when the
  // inserter is destroyed; fails when none is free.
  virtual Result<std::unique_ptr<BatchInserter>> lend() = 0;
};

}  // namespace kelvane::backup
