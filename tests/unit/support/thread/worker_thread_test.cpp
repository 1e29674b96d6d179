/*
 * Runs work on a WorkerThread and checks what its owner gets back: the Status from join, the
 * onFailure callback, or an error from start when no thread can be created. Locals captured by
 * reference are shared with the worker, so each test synchronises with it, by join, a condition
 * variable or an atomic wait, before reading them. The last test calls guarded directly and starts
 * no thread.
 */
#include "support/thread/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/error/cancel.h"
#include "support/thread/guarded.h"

namespace kelvane {
namespace {

TEST(WorkerThread, EveryWayWorkEndsComesBackFromJoin) {
  struct Case {
    std::string name;
    std::function<Status()> work;
    std::string text;  // of the error; empty for success
    // Null where only the text is compared; otherwise the error must still match this sentinel,
    // even under added context, as in "copy: interrupted".
    const Sentinel* sentinel;
  };
  const Case cases[] = {
      {"success", [] { return Status(); }, "", nullptr},
      {"returned error", [] { return Status(fail(Error(kErrInterrupted).context("copy"))); }, "copy: interrupted",
       &kErrInterrupted},
      {"bad_alloc", []() -> Status { throw std::bad_alloc(); }, "out of memory", &kErrOutOfMemory},
      {"std::exception", []() -> Status { throw std::runtime_error("disk on fire"); },
       "unexpected failure: disk on fire", nullptr},
      {"not an exception", []() -> Status { throw 42; }, "unexpected failure: an exception of unknown type", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner waits for the worker to report; a worker that fails before
    // it does must wake the owner through onFailure, on its own thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool told = false;
    std::thread::id toldOn;
    Result<WorkerThread> worker = WorkerThread::start(c.work, [&](const Error&) {
      const std::lock_guard lock(mutex);
      told = true;
      toldOn = std::this_thread::get_id();
      changed.notify_all();
    });
    ASSERT_TRUE(worker) << worker.error().text();
    // Waiting before join shows that the callback alone wakes the owner: if it never came, the
    // test would hang here. The predicate covers a worker that failed before the wait began, whose
    // notification would otherwise be missed.
    if (!c.text.empty()) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return told; });
      EXPECT_NE(toldOn, std::this_thread::get_id());
    }
    const Status ended = worker->join();
    EXPECT_FALSE(worker->joinable());
    if (c.text.empty()) {
      EXPECT_TRUE(ended);
      // Read without the mutex, since join has already returned and the worker can no longer write
      // it.
      EXPECT_FALSE(told);
      continue;
    }
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), c.text);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(ended.error().is(*c.sentinel));
    }
  }
}

TEST(WorkerThread, AThreadTheSystemCannotGiveIsAnError) {
  // A stack larger than the address space: the system refuses the thread.
  bool ran = false;
  const Result<WorkerThread> worker = WorkerThread::start(
      [&] {
        ran = true;
        return Status();
      },
      WorkerOptions{.stackSize = std::size_t{1} << 50});
  ASSERT_FALSE(worker);
  EXPECT_TRUE(worker.error().is(kErrThreadStart));
  EXPECT_TRUE(worker.error().text().starts_with("cannot start a thread: ")) << worker.error().text();
  EXPECT_FALSE(ran);
}

TEST(WorkerThread, ADetachedWorkerFinishesWithoutItsOwner) {
  // Declared outside the inner block because the detached worker may still use it after its
  // WorkerThread object is gone.
  std::atomic<bool> finished{false};
  {
    Result<WorkerThread> worker = WorkerThread::start([&finished] {
      finished.store(true);
      finished.notify_all();
      return Status();
    });
    ASSERT_TRUE(worker);
    worker->detach();
    EXPECT_FALSE(worker->joinable());
    // Joining after detach yields a failed Status, so the caller cannot mistake it for work that
    // ended well.
    EXPECT_FALSE(worker->join());
  }
  // Returns at once if the worker has already stored true, so it does not matter which side gets
  // here first.
  finished.wait(false);
  EXPECT_TRUE(finished.load());
}

TEST(Guarded, NamesWhatWasBeingDoneOnlyForAnException) {
  const Status thrown = guarded("compress", []() -> Status { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "compress: out of memory");
  EXPECT_TRUE(thrown.error().is(kErrOutOfMemory));
  // A returned error passes through unchanged, without the "compress: " prefix that the thrown
  // bad_alloc gained above.
  const Status returned = guarded("compress", [] { return Status(fail("gzip: stream error")); });
  ASSERT_FALSE(returned);
  EXPECT_EQ(returned.error().text(), "gzip: stream error");
}

}  // namespace
}  // namespace kelvane
