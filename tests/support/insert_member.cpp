#include "support/insert_member.h"

#include <optional>

#include "backup/restore/load/member_feed.h"
#include "support/io/memory_source.h"

namespace kelvane::testing {

bool loadMember(backup::InsertPool& pool, backup::InsertPool::Id collection, ByteSource& member, std::uint64_t bytes,
                const std::string& name) {
  backup::MemberFeed feed(pool, collection, member, bytes, name);
  for (;;) {
    const backup::MemberFeed::Step step = feed.feed();
    if (step != backup::MemberFeed::Step::kMore) return step == backup::MemberFeed::Step::kEnded;
  }
}

std::optional<backup::InsertPool::Id> loadCollection(backup::InsertPool& pool, backup::CollectionLoad collection,
                                                     std::span<const std::uint8_t> member) {
  const std::string name = collection.name;
  const std::optional<backup::InsertPool::Id> id = pool.begin(std::move(collection));
  if (!id) return std::nullopt;
  MemorySource source(member);
  loadMember(pool, *id, source, member.size(), name);
  return id;
}

Result<std::int64_t> insertMember(backup::InsertConnections& connections, std::span<const std::uint8_t> member,
                                  const MemberLoad& load) {
  backup::InsertPool pool({.connections = &connections,
                           .threads = load.workers,
                           .collectionsAtOnce = 1,
                           .stopRequested = load.stopRequested});
  // Calls never overlap, and a total only grows.
  std::int64_t inserted = 0;
  // A pool of its own has not failed before its first collection.
  (void)loadCollection(pool,
                       {.name = load.collection,
                        .streams = load.workers,
                        .onInserted =
                            [&](std::int64_t total) {
                              inserted = total;
                              if (load.onInserted) load.onInserted(total);
                            }},
                       member);
  if (Status loaded = pool.wait(); !loaded) return fail(loaded.error());
  return inserted;
}

}  // namespace kelvane::testing
