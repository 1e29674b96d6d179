#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/error/error.h"
#include "support/thread/guarded.h"
#include "support/thread/halt.h"
#include "support/thread/worker_thread.h"

namespace kelvane {

// Jobs worked on by several threads side by side and taken back in the order
// they were submitted: the blocks of a stream compressed or inflated on
// every core and handed on in stream order.
//
// A submitter queues jobs behind those in flight, waiting while `capacity`
// are; each worker takes the oldest job no worker has taken and runs its own
// step on it (the step keeps that worker's state: a compressor, an
// inflater); a consumer waits for the oldest job to be done, uses it and
// releases it, and the job's buffers are kept for `spare` to hand out again.
// A job's step that fails, by an error or an exception, gives that job its
// failure, which comes back with it in its turn, and stops the pool: no
// worker takes a job after that, so a job taken back later carries the
// first failure. One submitter and one consumer, which may be one thread.
template <typename Job>
class OrderedPool {
 public:
  // Runs on a worker's thread, on a job no other thread touches meanwhile.
  using Step = std::function<Status(Job&)>;

  // The oldest job in flight once done, and what its step returned.
  struct Finished {
    Job* job = nullptr;  // null when none is in flight
    Status status;
  };

  // A worker per step. Fewer workers still do every job: only a pool none
  // of whose threads starts is refused.
  static Result<std::unique_ptr<OrderedPool>> start(std::vector<Step> steps, std::size_t capacity) {
    std::unique_ptr<OrderedPool> pool(new OrderedPool(std::move(steps), capacity));
    for (Step& step : pool->steps_) {
      Result<WorkerThread> worker = WorkerThread::start([pool = pool.get(), &step] { return pool->work(step); },
                                                        [pool = pool.get()](const Error& error) { pool->halt(error); });
      if (!worker) {
        if (pool->workers_.empty()) return fail(worker.error());
        break;
      }
      pool->workers_.push_back(std::move(*worker));
    }
    return pool;
  }

  // Stops the workers, each once done with the job it holds, and joins them.
  ~OrderedPool() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    work_.notify_all();
    progress_.notify_all();
    workers_.clear();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Whether the jobs in flight fill the pool, so that `submit` would wait.
  bool full() const {
    const std::lock_guard lock(mutex_);
    return queue_.size() >= capacity_;
  }

  // A released or recycled job, as its last user left it, or a new one.
  std::unique_ptr<Job> spare() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<Job>();
    std::unique_ptr<Job> job = std::move(spare_.back());
    spare_.pop_back();
    return job;
  }
  // A job taken from `spare` and not submitted, for `spare` to hand out again.
  void recycle(std::unique_ptr<Job> job) {
    const std::lock_guard lock(mutex_);
    spare_.push_back(std::move(job));
  }

  // Queues `job` behind those in flight, once there is room. A stopped pool
  // queues it all the same, to come back with the failure, which is
  // returned here too.
  Status submit(std::unique_ptr<Job> job) {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [this] { return ending_ || halt_.stopped() || queue_.size() < capacity_; });
    queue_.push_back(Slot{.job = std::move(job), .done = false, .failure = std::nullopt});
    lock.unlock();
    work_.notify_one();
    return status();
  }
  // No job will be submitted any more: `oldest` stops waiting for one.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    progress_.notify_all();
  }

  // Waits for the oldest job in flight to be done; while none is in flight,
  // for one to be submitted, unless the pool is closed or stopped. A
  // consumer that submits too closes the pool before it waits on an empty one.
  Finished oldest() {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [this] { return oldestReady(); });
    if (ending_ || queue_.empty()) return {};
    Slot& front = queue_.front();
    // No worker will take it: the pool stopped before it.
    if (!front.done) return {front.job.get(), halt_.status()};
    if (front.failure) return {front.job.get(), fail(*front.failure)};
    return {front.job.get(), {}};
  }
  // Done with the oldest job, which `oldest` returned.
  void release() {
    {
      const std::lock_guard lock(mutex_);
      spare_.push_back(std::move(queue_.front().job));
      queue_.pop_front();
      if (claimed_ > 0) --claimed_;
    }
    progress_.notify_all();
  }
  // Done with every job in flight: those no worker has taken are dropped at
  // once, the others once their workers are done with them. A failure among
  // them is forgotten with them, and the pool goes on.
  void drop() {
    std::unique_lock lock(mutex_);
    while (queue_.size() > claimed_) {
      spare_.push_back(std::move(queue_.back().job));
      queue_.pop_back();
    }
    while (!queue_.empty()) {
      progress_.wait(lock, [this] { return queue_.front().done; });
      spare_.push_back(std::move(queue_.front().job));
      queue_.pop_front();
      --claimed_;
    }
    halt_.clear();
    lock.unlock();
    work_.notify_all();
    progress_.notify_all();
  }
  // Waits until every job submitted has been released, or the pool stopped.
  void drain() {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [this] { return halt_.stopped() || queue_.empty(); });
  }

  // Stops the pool with `error` unless it failed already: for a consumer
  // whose own use of the jobs failed.
  void halt(Error error) {
    {
      const std::lock_guard lock(mutex_);
      halt_.record(std::move(error));
    }
    work_.notify_all();
    progress_.notify_all();
  }
  // The first failure, or success.
  Status status() const {
    const std::lock_guard lock(mutex_);
    return halt_.status();
  }

 private:
  struct Slot {
    std::unique_ptr<Job> job;
    bool done = false;
    std::optional<Error> failure;
  };

  OrderedPool(std::vector<Step> steps, std::size_t capacity) : steps_(std::move(steps)), capacity_(capacity) {
    workers_.reserve(steps_.size());
  }

  // With mutex_ held.
  bool oldestReady() const {
    if (ending_) return true;
    if (queue_.empty()) return closed_ || halt_.stopped();
    return queue_.front().done || (claimed_ == 0 && halt_.stopped());
  }

  Status work(Step& step) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return ending_ || (!halt_.stopped() && claimed_ < queue_.size()); });
      if (ending_) return {};
      // Slots stay where they are while others come and go at the ends.
      Slot& slot = queue_[claimed_++];
      lock.unlock();
      Status done = guarded([&] { return step(*slot.job); });
      lock.lock();
      slot.done = true;
      if (!done) {
        slot.failure = done.error();
        halt_.record(std::move(done.error()));
      }
      progress_.notify_all();
    }
  }

  std::vector<Step> steps_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable work_;      // workers: a job to take, or the end
  std::condition_variable progress_;  // the others: a job done or released, a stop
  std::deque<Slot> queue_;            // oldest first
  std::size_t claimed_ = 0;           // how many of the oldest a worker has taken
  std::vector<std::unique_ptr<Job>> spare_;
  Halt halt_;
  bool closed_ = false;
  bool ending_ = false;
  std::vector<WorkerThread> workers_;
};

}  // namespace kelvane
