#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "backup/restore/load/document_batches.h"
#include "backup/restore/load/insert_pool.h"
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

}  // namespace kelvane::backup
