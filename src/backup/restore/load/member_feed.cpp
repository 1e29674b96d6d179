/*
 * Waits for room sized by the previous batch, zero at first, before reading and submitting one
 * more, so memory stays counted by the pool.
 */
#include "backup/restore/load/member_feed.h"

#include "backup/restore/load/document_batches.h"

namespace kelvane::backup {

MemberFeed::Step MemberFeed::feed() {
  pool_.waitForRoom(last_);
  Result<DocumentBatch> batch = batches_.next();
  if (!batch) {
    pool_.fail(collection_, batch.error());
    return Step::kStopped;
  }
  // Both values are taken before the move below empties the batch.
  const bool empty = batch->documents.empty();
  last_ = batch->bytes.capacity();
  if (!empty && !pool_.submit(collection_, std::move(*batch))) {
    pool_.close(collection_);
    return Step::kStopped;
  }
  if (!empty && !batches_.done()) return Step::kMore;
  pool_.close(collection_);
  return Step::kEnded;
}

}  // namespace kelvane::backup
