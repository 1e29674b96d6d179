/*
 * Feeds collection members to an insert pool and reports how that went. Each feeding step waits
 * for room, cuts one batch and submits it, and closes or fails the collection when no more will
 * follow. Errors are kept in the pool, so a caller learns the cause from the pool's wait().
 */
#include "backup/restore/load/insert_documents.h"

#include "backup/restore/load/document_batches.h"
#include "support/io/memory_source.h"

namespace kelvane::backup {

MemberFeed::Step MemberFeed::feed() {
  // The last batch's capacity stands in for the next one's, so that it is not read before there is
  // room: with 20 MiB in flight and 8 MiB last, this waits, as the limit is 24 MiB.
  pool_.waitForRoom(last_);
  Result<DocumentBatch> batch = batches_.next();
  if (!batch) {
    pool_.fail(collection_, batch.error());
    return Step::kStopped;
  }
  const bool empty = batch->documents.empty();
  // Taken before the submit, which moves the batch away.
  last_ = batch->bytes.capacity();
  if (!empty && !pool_.submit(collection_, std::move(*batch))) {
    pool_.close(collection_);
    return Step::kStopped;
  }
  // A member of exactly 1000 small documents is not yet known to have ended here; the next step
  // gets an empty batch and closes it.
  if (!empty && !batches_.done()) return Step::kMore;
  pool_.close(collection_);
  return Step::kEnded;
}

bool loadMember(InsertPool& pool, InsertPool::Id collection, ByteSource& member, std::uint64_t bytes,
                const std::string& name) {
  MemberFeed feed(pool, collection, member, bytes, name);
  for (;;) {
    const MemberFeed::Step step = feed.feed();
    if (step != MemberFeed::Step::kMore) return step == MemberFeed::Step::kEnded;
  }
}

Result<std::int64_t> insertMember(const InsertTarget& target, std::span<const std::uint8_t> member,
                                  const InsertWatch& watch) {
  InsertPool pool({.client = target.client,
                   .pool = target.pool,
                   .database = target.database,
                   .threads = target.workers,
                   .collectionsAtOnce = 1,
                   .stopRequested = watch.stopRequested});
  // A pool of its own has not failed before its first collection.
  const InsertPool::Id collection =
      *pool.begin({.name = target.collection, .streams = target.workers, .onInserted = watch.onBatch});
  MemorySource source(member);
  // The result can be ignored, since wait() returns the failure behind a false.
  loadMember(pool, collection, source, member.size(), target.collection);
  if (Status loaded = pool.wait(); !loaded) return fail(loaded.error());
  return pool.inserted(collection);
}

}  // namespace kelvane::backup
