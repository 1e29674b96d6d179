#include "support/thread/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace kelvane {
namespace {

// Every task posted runs, and the pool's end waits for what was still queued;
// with no threads to give, the poster runs each task itself.
TEST(TaskPool, RunsEveryTaskPostedBeforeItEnds) {
  for (const unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    std::atomic<int> ran = 0;
    std::mutex mutex;
    std::set<std::thread::id> ranOn;
    {
      TaskPool pool(threads);
      for (int i = 0; i < 500; ++i) {
        pool.post([&] {
          {
            const std::lock_guard lock(mutex);
            ranOn.insert(std::this_thread::get_id());
          }
          ++ran;
        });
      }
    }
    EXPECT_EQ(ran, 500);
    EXPECT_LE(ranOn.size(), std::max(1u, threads));
    EXPECT_EQ(ranOn.contains(std::this_thread::get_id()), threads == 0);
  }
}

}  // namespace
}  // namespace kelvane
