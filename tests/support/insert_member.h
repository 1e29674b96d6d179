#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backup/restore/load/batch_inserter.h"
#include "backup/restore/load/insert_pool.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::testing {

// The whole member fed to the pool as `collection`'s batches, as the restore
// feeds one. Returns once the last batch is handed over, while the pool may
// still be inserting it: false when the pool has stopped or the member failed.
bool loadMember(backup::InsertPool& pool, backup::InsertPool::Id collection, ByteSource& member, std::uint64_t bytes,
                const std::string& name);

// Begins a collection and feeds it `member`; nothing once the pool has failed.
std::optional<backup::InsertPool::Id> loadCollection(backup::InsertPool& pool, backup::CollectionLoad collection,
                                                     std::span<const std::uint8_t> member);

// Loads `collections`, each with `member`, as the restore feeds them: up to
// the pool's collectionsAtOnce() begun at once, a batch of each in turn, the
// next begun as one is handed over. False once one has stopped, and then no
// more are begun.
bool loadInTurns(backup::InsertPool& pool, std::vector<backup::CollectionLoad> collections,
                 std::span<const std::uint8_t> member);

// How one member alone is loaded: into `collection`, by `workers` batches at
// once (each on a thread and connection of its own when more than one).
struct MemberLoad {
  std::string collection = "c";
  std::size_t workers = 1;
  StopHook stopRequested{};
  // Told the inserted total after each batch.
  std::function<void(std::int64_t inserted)> onInserted{};
};

// Loads the member on a pool of its own over `connections`; returns how many
// documents the server accepted, or the failure.
Result<std::int64_t> insertMember(backup::InsertConnections& connections, std::span<const std::uint8_t> member,
                                  const MemberLoad& load = {});

}  // namespace kelvane::testing
