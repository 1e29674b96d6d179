#include "support/thread/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/thread/guarded.h"

namespace kelvane {
namespace {

struct Job {
  int number = 0;
  int result = 0;
};

using Pool = OrderedPool<Job>;

// Steps that square the job's number, counting the jobs they ran; a job
// numbered `failing` fails, and one numbered `throwing` throws.
struct Steps {
  std::atomic<int> ran = 0;
  int failing = -1;
  int throwing = -1;

  std::vector<Pool::Step> make(unsigned workers) {
    std::vector<Pool::Step> steps;
    for (unsigned i = 0; i < workers; ++i) {
      steps.emplace_back([this](Job& job) -> Status {
        ++ran;
        if (job.number == throwing) throw std::bad_alloc();
        if (job.number == failing) return fail("job " + std::to_string(job.number) + " failed");
        job.result = job.number * job.number;
        return {};
      });
    }
    return steps;
  }
};

std::unique_ptr<Pool> startPool(std::vector<Pool::Step> steps, std::size_t capacity) {
  Result<std::unique_ptr<Pool>> pool = Pool::start(std::move(steps), capacity);
  EXPECT_TRUE(pool) << pool.error().text();
  return pool ? std::move(*pool) : nullptr;
}

Status submit(Pool& pool, int number) {
  std::unique_ptr<Job> job = pool.spare();
  job->number = number;
  job->result = 0;
  return pool.submit(std::move(job));
}

// Takes back the jobs numbered `first` up to `last`, each done and squared.
void expectSquares(Pool& pool, int first, int last) {
  for (int i = first; i < last; ++i) {
    const Pool::Finished oldest = pool.oldest();
    ASSERT_NE(oldest.job, nullptr);
    ASSERT_TRUE(oldest.status) << oldest.status.error().text();
    EXPECT_EQ(oldest.job->result, i * i);
    pool.release();
  }
}

// Whatever order the workers finish in, the consumer takes the jobs back in
// the order they went in, each done, while a submitter on another thread
// keeps the pool full.
TEST(OrderedPool, HandsJobsBackInTheOrderTheyWereSubmitted) {
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    Steps steps;
    std::unique_ptr<Pool> pool = startPool(steps.make(workers), 2 * workers);
    ASSERT_TRUE(pool);
    constexpr int kJobs = 500;
    std::thread submitter([&] {
      for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(submit(*pool, i));
      pool->close();
    });
    int next = 0;
    for (Pool::Finished oldest = pool->oldest(); oldest.job != nullptr; oldest = pool->oldest()) {
      ASSERT_TRUE(oldest.status);
      EXPECT_EQ(oldest.job->number, next);
      EXPECT_EQ(oldest.job->result, next * next);
      ++next;
      pool->release();
    }
    submitter.join();
    EXPECT_EQ(next, kJobs);
    EXPECT_EQ(steps.ran, kJobs);
    EXPECT_TRUE(pool->status());
  }
}

// A job that fails comes back with its failure in its turn, after every job
// before it; the failure stops the pool, so that a job submitted after it
// never runs and comes back with the same failure, as `submit` reports.
TEST(OrderedPool, TheFirstFailureStopsThePoolAndIsKept) {
  struct Case {
    std::string name;
    bool throws;
    std::string text;
  };
  for (const Case& c : {Case{"an error", false, "job 5 failed"}, Case{"an exception", true, "out of memory"}}) {
    for (const unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
      Steps steps;
      (c.throws ? steps.throwing : steps.failing) = 5;
      std::unique_ptr<Pool> pool = startPool(steps.make(workers), 16);
      ASSERT_TRUE(pool);
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(submit(*pool, i));
      (void)submit(*pool, 5);  // may have failed already as it returns
      expectSquares(*pool, 0, 5);
      const Pool::Finished failed = pool->oldest();
      ASSERT_NE(failed.job, nullptr);
      EXPECT_EQ(failed.job->number, 5);
      ASSERT_FALSE(failed.status);
      EXPECT_EQ(failed.status.error().text(), c.text);
      pool->release();

      const Status late = submit(*pool, 6);
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().text(), c.text);
      const Pool::Finished never = pool->oldest();
      ASSERT_NE(never.job, nullptr);
      EXPECT_EQ(never.job->number, 6);
      ASSERT_FALSE(never.status);
      EXPECT_EQ(never.status.error().text(), c.text);
      EXPECT_EQ(steps.ran, 6);
      EXPECT_EQ(pool->status().error().text(), c.text);
    }
  }
}

// Dropping the jobs in flight drops their failure with them: the pool runs
// the jobs submitted after, and the buffers of the dropped ones come back
// through `spare`.
TEST(OrderedPool, DropForgetsTheJobsInFlightAndTheirFailure) {
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    Steps steps;
    steps.failing = 2;
    std::unique_ptr<Pool> pool = startPool(steps.make(workers), 8);
    ASSERT_TRUE(pool);
    for (int i = 0; i < 8; ++i) (void)submit(*pool, i);
    pool->drop();
    EXPECT_TRUE(pool->status());
    for (int i = 10; i < 13; ++i) ASSERT_TRUE(submit(*pool, i));
    expectSquares(*pool, 10, 13);
    pool->close();
    EXPECT_EQ(pool->oldest().job, nullptr);
  }
}

// A consumer on a thread of its own waits on an empty pool for the next job,
// and stops waiting when the pool is closed or halted; `drain` waits for the
// consumer to release every job, and a halt releases a submitter waiting for
// room.
TEST(OrderedPool, AConsumerOnItsOwnThreadWaitsForJobsUntilClosedOrHalted) {
  for (const bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halted" : "closed");
    Steps steps;
    std::unique_ptr<Pool> pool = startPool(steps.make(2), 1);
    ASSERT_TRUE(pool);
    std::atomic<int> taken = 0;
    std::atomic<bool> hold = true;
    std::thread consumer([&] {
      for (Pool::Finished oldest = pool->oldest(); oldest.job != nullptr && oldest.status; oldest = pool->oldest()) {
        while (hold && taken == 3) std::this_thread::yield();
        ++taken;
        pool->release();
      }
    });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(submit(*pool, i));
    if (halt) {
      // The consumer holds the fourth job; the fifth waits for room until the
      // halt lets it in, failed.
      std::thread halter([&] { pool->halt(Error("stopped by its owner")); });
      const Status late = submit(*pool, 4);
      halter.join();
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().text(), "stopped by its owner");
      hold = false;
    } else {
      hold = false;
      pool->close();
      pool->drain();
      EXPECT_EQ(taken, 4);
    }
    consumer.join();
    EXPECT_EQ(static_cast<bool>(pool->status()), !halt);
  }
}

// Released jobs are handed out again, as their last user left them, so that
// their buffers are reused.
TEST(OrderedPool, SpareHandsReleasedJobsOutAgain) {
  Steps steps;
  std::unique_ptr<Pool> pool = startPool(steps.make(1), 2);
  ASSERT_TRUE(pool);
  std::unique_ptr<Job> job = pool->spare();
  Job* const first = job.get();
  job->number = 3;
  ASSERT_TRUE(pool->submit(std::move(job)));
  ASSERT_EQ(pool->oldest().job, first);
  pool->release();
  std::unique_ptr<Job> again = pool->spare();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->result, 9);
  pool->recycle(std::move(again));
  EXPECT_EQ(pool->spare().get(), first);
}

}  // namespace
}  // namespace kelvane
