#include "backup/archive/gzip/member_pool.h"

#include <fmt/format.h>

#include <algorithm>

#include "backup/archive/gzip/block_header.h"
#include "support/thread/guarded.h"

namespace kelvane::backup {
namespace {

// Members in flight per worker: enough that a worker rarely waits for the
// caller to take an earlier one, few enough to keep memory flat.
constexpr std::size_t kMembersPerWorker = 2;
// Room to start with when the trailer's length is no guide.
constexpr std::size_t kFirstRoom = 256 * 1024;
// Output per call: a failing call yields nothing, and a member that fails at
// its trailer should still hand on nearly all its data first, as the single
// stream's reader does.
constexpr std::size_t kStep = 64 * 1024;

std::uint32_t trailerLength(std::span<const std::uint8_t> input) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length |= std::uint32_t{input[input.size() - 4 + i]} << (8 * i);
  return length;
}

}  // namespace

Status inflateMember(Inflater& inflater, MemberJob& job) {
  inflater.reset();
  std::span<const std::uint8_t> in(job.input);
  // The trailer's length is the size to expect, unless the input is cut short
  // or the length lies; the inflater checks it either way.
  std::size_t expected = kFirstRoom;
  if (!job.inputFailure && in.size() >= 4) {
    expected = std::min<std::size_t>(trailerLength(in), MemberPool::kMaxMemberOutput);
  }
  job.output.resize(std::max<std::size_t>(expected, 1));
  std::size_t produced = 0;
  const auto stop = [&](Error error) {
    job.output.resize(produced);
    return fail(std::move(error));
  };
  for (;;) {
    if (produced == job.output.size()) {
      if (produced >= MemberPool::kMaxMemberOutput) {
        return stop(Error(fmt::format("gzip member at byte {} inflates to more than {} bytes", job.at,
                                      MemberPool::kMaxMemberOutput)));
      }
      job.output.resize(std::min(std::max(2 * produced, kFirstRoom), MemberPool::kMaxMemberOutput));
    }
    const std::size_t room = std::min(job.output.size() - produced, kStep);
    const Result<InflateStep> step = inflater.inflate(in, std::span(job.output).subspan(produced, room));
    if (!step) return stop(step.error());
    in = in.subspan(step->consumed);
    produced += step->produced;
    if (step->ended) break;
    // No progress with room to spare: the member needs bytes it does not have.
    if (step->consumed == 0 && step->produced == 0) {
      return stop(job.inputFailure ? *job.inputFailure : memberRunsPast(job.at, job.declaredBytes));
    }
  }
  job.output.resize(produced);
  if (job.inputFailure) return fail(*job.inputFailure);
  if (!in.empty()) return fail(memberEndsBefore(job.at, job.declaredBytes));
  return {};
}

Result<std::unique_ptr<MemberPool>> MemberPool::start(std::vector<std::unique_ptr<Inflater>> inflaters) {
  std::unique_ptr<MemberPool> pool(new MemberPool(kMembersPerWorker * inflaters.size()));
  pool->inflaters_ = std::move(inflaters);
  for (const std::unique_ptr<Inflater>& inflater : pool->inflaters_) {
    Result<WorkerThread> worker =
        WorkerThread::start([pool = pool.get(), &inflater = *inflater] { return pool->work(inflater); });
    if (!worker) {
      pool->stop();
      return fail(worker.error().context("gzip: start inflate threads"));
    }
    pool->workers_.push_back(std::move(*worker));
  }
  return pool;
}

MemberPool::~MemberPool() { stop(); }

void MemberPool::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  workers_.clear();  // joins them
}

bool MemberPool::full() const {
  const std::lock_guard lock(mutex_);
  return queue_.size() >= capacity_;
}

std::unique_ptr<MemberJob> MemberPool::spare() {
  std::unique_ptr<MemberJob> job;
  {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<MemberJob>();
    job = std::move(spare_.back());
    spare_.pop_back();
  }
  job->at = 0;
  job->declaredBytes = 0;
  job->input.clear();
  job->inputFailure.reset();
  job->output.clear();
  job->failure.reset();
  job->done = false;
  return job;
}

void MemberPool::submit(std::unique_ptr<MemberJob> job) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  workReady_.notify_one();
}

MemberJob* MemberPool::oldest() {
  std::unique_lock lock(mutex_);
  if (queue_.empty()) return nullptr;
  jobDone_.wait(lock, [this] { return queue_.front()->done; });
  return queue_.front().get();
}

void MemberPool::release() {
  const std::lock_guard lock(mutex_);
  spare_.push_back(std::move(queue_.front()));
  queue_.pop_front();
  --claimed_;
}

void MemberPool::drop() {
  std::unique_lock lock(mutex_);
  while (queue_.size() > claimed_) {
    spare_.push_back(std::move(queue_.back()));
    queue_.pop_back();
  }
  while (!queue_.empty()) {
    jobDone_.wait(lock, [this] { return queue_.front()->done; });
    spare_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    --claimed_;
  }
}

void MemberPool::recycle(std::unique_ptr<MemberJob> job) {
  const std::lock_guard lock(mutex_);
  spare_.push_back(std::move(job));
}

Status MemberPool::work(Inflater& inflater) {
  std::unique_lock lock(mutex_);
  for (;;) {
    workReady_.wait(lock, [this] { return stopping_ || claimed_ < queue_.size(); });
    if (stopping_) return {};
    MemberJob& job = *queue_[claimed_++];
    lock.unlock();
    // An exception (memory for the output running out) fails this member, in
    // its turn, as a fault in its data would; the worker goes on.
    if (!job.failure) {
      if (Status s = guarded([&] { return inflateMember(inflater, job); }); !s) job.failure = s.error();
    }
    lock.lock();
    job.done = true;
    if (&job == queue_.front().get()) jobDone_.notify_one();
  }
}

}  // namespace kelvane::backup
