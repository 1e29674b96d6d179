#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "support/thread/halt.h"
#include "support/thread/worker_thread.h"

namespace kelvane {

// A few threads that run the tasks posted to them, in the order posted, each
// started when there is work it could take. Every task runs: one that no
// thread can take, because none could be started, runs on the poster's
// thread. Tasks must not throw; what they report goes back through what
// they captured. Destroying the pool runs what is queued first.
class TaskPool {
 public:
  explicit TaskPool(unsigned threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  Status run();

  unsigned wanted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  unsigned idle_ = 0;         // threads waiting for a task
  Halt halt_;                 // stopped as the pool ends
  bool cannotStart_ = false;  // a thread failed to start: run here instead
  std::vector<WorkerThread> threads_;
};

}  // namespace kelvane
