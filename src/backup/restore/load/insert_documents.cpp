#include "backup/restore/load/insert_documents.h"

#include <memory>

#include "support/io/memory_source.h"

namespace kelvane::backup {

Result<std::int64_t> insertDocuments(const InsertTarget& target, const CollectionEntry& entry,
                                     const RestoreOptions& options,
                                     const std::function<void(std::int64_t inserted)>& onInserted) {
  Result<std::unique_ptr<ByteSource>> member = options.archive->openCollection(entry.name);
  if (!member) return fail(member.error());
  InsertWatch watch{options.stopRequested, nullptr};
  watch.onBatch = [&options, &entry, &onInserted](std::int64_t inserted) {
    if (onInserted) onInserted(inserted);
    if (options.onProgress) options.onProgress(entry.name, inserted);
  };
  return insertMember(target, **member, static_cast<std::uint64_t>(entry.bytes), watch);
}

Result<std::int64_t> insertMember(const InsertTarget& target, ByteSource& member, std::uint64_t bytes,
                                  const InsertWatch& watch) {
  DocumentBatches batches(member, bytes, target.collection);
  ParallelInserter inserter(target, watch);
  for (;;) {
    Result<DocumentBatch> batch = batches.next();
    if (!batch) {
      inserter.fail(batch.error());
      break;
    }
    if (batch->documents.empty() || !inserter.submit(std::move(*batch))) break;
  }
  return inserter.finish();
}

Result<std::int64_t> insertMember(const InsertTarget& target, std::span<const std::uint8_t> member,
                                  const InsertWatch& watch) {
  MemorySource source(member);
  return insertMember(target, source, member.size(), watch);
}

}  // namespace kelvane::backup
