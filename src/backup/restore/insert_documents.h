#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "backup/manifest.h"
#include "backup/restore.h"
#include "backup/restore/document_batches.h"
#include "support/cancel.h"
#include "support/error.h"

namespace kelvane::backup {

// Streams the entry's collection member from the archive into `collection`,
// a batch at a time; returns how many documents the server accepted in whole
// batches.
Result<std::int64_t> insertDocuments(mongoc_collection_t* collection, const CollectionEntry& entry,
                                     const RestoreOptions& options);

// How a caller follows the inserts and stops them between batches.
struct InsertWatch {
  StopHook stopRequested;                              // asked before each batch
  std::function<void(std::int64_t inserted)> onBatch;  // after each batch
};

// The same for a member read from `member`, `bytes` long; `name` is for
// messages.
Result<std::int64_t> insertMember(mongoc_collection_t* collection, std::string_view name, ByteSource& member,
                                  std::uint64_t bytes, const InsertWatch& watch = {});
// The same for a member already in memory.
Result<std::int64_t> insertMember(mongoc_collection_t* collection, std::string_view name,
                                  std::span<const std::uint8_t> member, const InsertWatch& watch = {});

}  // namespace kelvane::backup
