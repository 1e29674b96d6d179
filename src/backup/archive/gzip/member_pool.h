#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "backup/archive/gzip/inflater.h"
#include "support/error/error.h"
#include "support/thread/worker_thread.h"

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
  std::optional<Error> failure;  // the first fault after `output`, in stream order
  bool done = false;
};

// Inflates gzip members on worker threads, taken and given back in stream
// order, each member's CRC-32 and length checked. One caller.
class MemberPool {
 public:
  // A member that would inflate to more than this is refused: the writer's
  // blocks are far smaller, and members in flight must not take the memory.
  static constexpr std::size_t kMaxMemberOutput = 64 << 20;

  // A worker per inflater. The inflaters come made, so that a backend that
  // cannot be had fails before any thread starts.
  static Result<std::unique_ptr<MemberPool>> start(std::vector<std::unique_ptr<Inflater>> inflaters);
  ~MemberPool();
  MemberPool(const MemberPool&) = delete;
  MemberPool& operator=(const MemberPool&) = delete;

  // Whether the members in flight fill the pool.
  bool full() const;
  // A job to fill and submit, with the buffers of one already taken.
  std::unique_ptr<MemberJob> spare();
  // Queues a member behind those in flight. A job that already carries a
  // failure and no input is handed back as it is, in its turn.
  void submit(std::unique_ptr<MemberJob> job);
  // The oldest member in flight once it is inflated; null when none is.
  MemberJob* oldest();
  // Done with the oldest member.
  void release();
  // Done with every member in flight: those no worker has taken are dropped
  // at once, the others once their workers are done with them.
  void drop();
  // A job taken from `spare` and not submitted, for a later `spare` to hand
  // out again.
  void recycle(std::unique_ptr<MemberJob> job);

 private:
  explicit MemberPool(std::size_t capacity) : capacity_(capacity) {}
  Status work(Inflater& inflater);
  void stop();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable workReady_;             // workers: a job to take, or stop
  std::condition_variable jobDone_;               // the caller: a job is inflated
  std::deque<std::unique_ptr<MemberJob>> queue_;  // oldest first
  std::size_t claimed_ = 0;                       // how many of the oldest a worker has taken
  std::vector<std::unique_ptr<MemberJob>> spare_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Inflater>> inflaters_;
  std::vector<WorkerThread> workers_;
};

// Inflates one member's DEFLATE data and trailer, all of it at once; what
// it produced stays in `job.output` even when it fails.
Status inflateMember(Inflater& inflater, MemberJob& job);

}  // namespace kelvane::backup
