/*
 * Feeds tasks from one queue to threads that post starts on demand. The queue, the idle count and
 * the stop flag are shared under mutex_, which is released while a task runs so that others can
 * post or take work.
 */
#include "support/thread/task_pool.h"

namespace kelvane {

TaskPool::TaskPool(unsigned threads) : wanted_(threads) { threads_.reserve(threads); }

TaskPool::~TaskPool() {
  {
    const std::lock_guard lock(mutex_);
    halt_.stop();
  }
  changed_.notify_all();
  for (WorkerThread& thread : threads_) (void)thread.join();
}

void TaskPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // Queued tasks already claim that many idle threads: with 1 idle and 1 queued, the new task
  // calls for another thread.
  if (idle_ <= queue_.size() && threads_.size() < wanted_ && !cannotStart_) {
    Result<WorkerThread> started = WorkerThread::start([this] { return run(); });
    if (started) {
      threads_.push_back(std::move(*started));
    } else {
      cannotStart_ = true;
    }
  }
  if (threads_.empty()) {
    lock.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  changed_.notify_one();
}

Status TaskPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [this] { return halt_.stopped() || !queue_.empty(); });
    --idle_;
    // Empty after the wait means the pool is stopping; what was queued has been taken first.
    if (queue_.empty()) return {};
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace kelvane
