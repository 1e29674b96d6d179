#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "backup/manifest.h"
#include "backup/restore.h"
#include "backup/restore/load/document_batches.h"
#include "backup/restore/load/parallel_inserter.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// Streams the entry's collection member from the archive into the target, a
// batch at a time; returns how many documents the server accepted.
// `onInserted` is told the growing total, a failed batch's share included, so
// that after a failure it has the count the collection holds.
Result<std::int64_t> insertDocuments(const InsertTarget& target, const CollectionEntry& entry,
                                     const RestoreOptions& options,
                                     const std::function<void(std::int64_t inserted)>& onInserted = {});

// The same for a member read from `member`, `bytes` long.
Result<std::int64_t> insertMember(const InsertTarget& target, ByteSource& member, std::uint64_t bytes,
                                  const InsertWatch& watch = {});
// The same for a member already in memory.
Result<std::int64_t> insertMember(const InsertTarget& target, std::span<const std::uint8_t> member,
                                  const InsertWatch& watch = {});

}  // namespace kelvane::backup
