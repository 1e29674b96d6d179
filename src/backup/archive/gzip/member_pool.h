#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backup/archive/gzip/inflater.h"
#include "support/error/error.h"
#include "support/thread/ordered_pool.h"

namespace kelvane::backup {

// Leaves the bytes of a grown buffer unset: they are overwritten at once, and
// zeroing a member's worth of them first would cost as much as copying it.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
};
using MemberBytes = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

// One gzip member of the block layout, its header already read: the bytes
// after the header as the file gives them, and what they inflate to.
struct MemberJob {
  std::uint64_t at = 0;               // where the member starts in the file
  std::uint32_t declaredBytes = 0;    // the whole member's length as its header gives it
  MemberBytes input;                  // DEFLATE data and trailer
  std::optional<Error> inputFailure;  // why `input` stops short, reported after what it inflates to
  MemberBytes output;
};

// Inflates gzip members on worker threads, taken back in stream order, each
// member's CRC-32 and length checked; a member's fault comes back with it,
// after what it inflated to.
using MemberPool = OrderedPool<MemberJob>;

// A member that would inflate to more than this is refused: the writer's
// blocks are far smaller, and members in flight must not take the memory.
inline constexpr std::size_t kMaxMemberOutput = 64 << 20;

// A worker per inflater. The inflaters come made, so that a backend that
// cannot be had fails before any thread starts.
Result<std::unique_ptr<MemberPool>> startMemberPool(std::vector<std::unique_ptr<Inflater>> inflaters);

// Inflates one member's DEFLATE data and trailer, all of it at once; what
// it produced stays in `job.output` even when it fails.
Status inflateMember(Inflater& inflater, MemberJob& job);

}  // namespace kelvane::backup
