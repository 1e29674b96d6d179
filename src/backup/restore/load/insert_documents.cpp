#include "backup/restore/load/insert_documents.h"

#include "backup/restore/load/document_batches.h"
#include "support/io/memory_source.h"

namespace kelvane::backup {

bool loadMember(InsertPool& pool, InsertPool::Id collection, ByteSource& member, std::uint64_t bytes,
                const std::string& name) {
  DocumentBatches batches(member, bytes, name);
  std::size_t last = 0;  // the capacity of the last batch
  for (;;) {
    pool.waitForRoom(last);
    Result<DocumentBatch> batch = batches.next();
    if (!batch) {
      pool.fail(collection, batch.error());
      return false;
    }
    if (batch->documents.empty()) break;
    last = batch->bytes.capacity();
    if (!pool.submit(collection, std::move(*batch))) {
      pool.close(collection);
      return false;
    }
  }
  pool.close(collection);
  return true;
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
  loadMember(pool, collection, source, member.size(), target.collection);
  if (Status loaded = pool.wait(); !loaded) return fail(loaded.error());
  return pool.inserted(collection);
}

}  // namespace kelvane::backup
