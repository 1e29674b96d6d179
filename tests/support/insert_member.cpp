/*
 * Loads collection members held in memory through an InsertPool, feeding them on the caller's
 * thread. A single member is fed to its end in one go, while loadInTurns keeps several feeds open
 * and gives them one step each in rotation. Those helpers leave it to the caller to wait for the
 * pool; insertMember builds a pool of its own for one collection, waits for it and returns the
 * number of documents inserted.
 */
#include "support/insert_member.h"

#include <deque>
#include <memory>
#include <optional>

#include "backup/restore/load/member_feed.h"
#include "support/io/memory_source.h"

namespace kelvane::testing {

// True only when the feed reached the member's end; a feed that stopped early gives false.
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
  // Copied first, because the collection is moved into the pool and the feed still needs the name.
  const std::string name = collection.name;
  const std::optional<backup::InsertPool::Id> id = pool.begin(std::move(collection));
  if (!id) return std::nullopt;
  MemorySource source(member);
  // The result is dropped, so an id returned here means that the collection was begun, not that
  // its member was fed to the end.
  loadMember(pool, *id, source, member.size(), name);
  return id;
}

namespace {

// A collection member and the feed cutting it into batches for the pool.
struct Feeding {
  Feeding(backup::InsertPool& pool, backup::InsertPool::Id id, std::span<const std::uint8_t> member,
          const std::string& name)
      : source(member), feed(pool, id, source, member.size(), name) {}
  // Declared before the feed that reads from it, so it is built first and destroyed last.
  MemorySource source;
  backup::MemberFeed feed;
};

}  // namespace

bool loadInTurns(backup::InsertPool& pool, std::vector<backup::CollectionLoad> collections,
                 std::span<const std::uint8_t> member) {
  std::deque<std::unique_ptr<Feeding>> feeding;
  std::size_t next = 0;
  bool stopped = false;
  // Returns false both when no collection is left and when the pool refuses one, but only the
  // refusal sets stopped.
  const auto beginNext = [&] {
    if (next == collections.size()) return false;
    const std::string name = collections[next].name;
    const std::optional<backup::InsertPool::Id> id = pool.begin(std::move(collections[next++]));
    stopped = stopped || !id;
    if (!id) return false;
    feeding.push_back(std::make_unique<Feeding>(pool, *id, member, name));
    return true;
  };
  bool beginning = beginNext();
  while (!feeding.empty()) {
    // Out of the queue during its step: it goes to the back if there is more, and is otherwise
    // destroyed at the end of this pass.
    std::unique_ptr<Feeding> current = std::move(feeding.front());
    feeding.pop_front();
    const backup::MemberFeed::Step step = current->feed.feed();
    if (step == backup::MemberFeed::Step::kStopped) stopped = true;
    if (step == backup::MemberFeed::Step::kMore) feeding.push_back(std::move(current));
    // With two at once and A, B and C to load, B begins after A's first step that leaves more.
    // When A ends, C waits until B's next such step; only an empty queue lets a collection begin
    // right after an end.
    const bool room =
        feeding.empty() || (step == backup::MemberFeed::Step::kMore && feeding.size() < pool.collectionsAtOnce());
    // After a stop nothing new begins, but the feeds already open still get their turns until the
    // queue is empty.
    if (beginning && !stopped && room) beginning = beginNext();
  }
  return !stopped;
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
  // The total is read only after the wait, and a failure returns its error instead of a partial
  // count.
  if (Status loaded = pool.wait(); !loaded) return fail(loaded.error());
  return inserted;
}

}  // namespace kelvane::testing
