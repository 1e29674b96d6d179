#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "support/error/error.h"

namespace kelvane {

extern const Sentinel kErrThreadStart;  // "cannot start a thread"

// Worker code is the program's own loops over buffers it keeps on the heap,
// and the client library; the system's default, the stack limit (8 MiB,
// often more), would only reserve address space, once per thread.
inline constexpr std::size_t kWorkerStackSize = std::size_t{1} << 20;

struct WorkerOptions {
  // Told on the worker's thread as soon as its work failed, before the
  // thread ends, so that an owner waiting on the worker's progress (a queue
  // it was to drain) can stop waiting. Must not throw.
  std::function<void(const Error&)> onFailure{};
  std::size_t stackSize = kWorkerStackSize;
};

// Work run on a thread of its own whose every failure comes back to its owner
// as an error: what the work returns, an exception it throws (std::bad_alloc
// included) and a thread that could not be started. Nothing a worker does
// ends the process.
class WorkerThread {
 public:
  // Starts `work` on a new thread. kErrThreadStart, with the system's
  // reason, when the system has no thread to give (a limit on threads or on
  // address space reached).
  static Result<WorkerThread> start(std::function<Status()> work, WorkerOptions options = {});
  static Result<WorkerThread> start(std::function<Status()> work, std::function<void(const Error&)> onFailure) {
    return start(std::move(work), WorkerOptions{.onFailure = std::move(onFailure)});
  }

  WorkerThread() = default;  // no thread
  WorkerThread(WorkerThread&& other) noexcept;
  // Joins the thread this one held, dropping its outcome.
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  // Joins a thread neither joined nor detached, dropping its outcome.
  ~WorkerThread();

  // Started, and neither joined nor detached yet.
  bool joinable() const { return state_ != nullptr; }
  // Waits for the work to end; what it returned, or the exception it threw
  // as an error. An error too when there is no thread to join.
  Status join();
  // Lets the thread finish by itself; its outcome is dropped. For work that
  // may outlast its owner (a library call that cannot be cancelled).
  void detach();

 private:
  struct State;
  WorkerThread(pthread_t thread, std::shared_ptr<State> state) : thread_(thread), state_(std::move(state)) {}
  static void* run(void* argument);
  void reap();  // joins, dropping the outcome

  pthread_t thread_{};
  std::shared_ptr<State> state_;  // null when there is no thread to join
};

}  // namespace kelvane
