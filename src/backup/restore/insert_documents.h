#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "backup/manifest.h"
#include "backup/restore.h"
#include "support/cancel.h"
#include "support/error.h"

namespace kelvane::backup {

// Documents per unordered insert; the client splits further to fit the
// server's limits.
inline constexpr std::size_t kInsertBatchSize = 1000;

// Reads the entry's collection member whole and inserts its documents into
// `collection`; returns how many the server accepted in whole batches.
Result<std::int64_t> insertDocuments(mongoc_collection_t* collection, const CollectionEntry& entry,
                                     const RestoreOptions& options);

// How a caller follows the inserts and stops them between batches.
struct InsertWatch {
  StopHook stopRequested;                              // asked before each batch
  std::function<void(std::int64_t inserted)> onBatch;  // after each batch
};

// The same for a member already in memory; `name` is for messages.
Result<std::int64_t> insertMember(mongoc_collection_t* collection, std::string_view name,
                                  std::span<const std::uint8_t> member, const InsertWatch& watch = {});

}  // namespace kelvane::backup
