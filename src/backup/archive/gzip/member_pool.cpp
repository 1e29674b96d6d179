#include "backup/archive/gzip/member_pool.h"

#include <fmt/format.h>

#include <algorithm>

#include "backup/archive/gzip/block_header.h"

namespace kelvane::backup {
namespace {

// Members in flight per worker: enough that a worker rarely waits for the
// caller to take an earlier one, few enough to keep memory flat.
constexpr std::size_t kMembersPerWorker = 2;
// Room to start with when the trailer's length is no guide.
constexpr std::size_t kFirstRoom = 256 * 1024;
// DEFLATE gives at most this many bytes for each byte of its input (258 for
// a match of two bits, four matches a byte), so that a trailer whose length
// claims more than the member's data can give is no reason to take that
// much memory.
constexpr std::size_t kMaxInflateRatio = 1032;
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
  // A member refused for its header alone has nothing to inflate.
  if (job.input.empty() && job.inputFailure) return fail(*job.inputFailure);
  inflater.reset();
  std::span<const std::uint8_t> in(job.input);
  // The trailer's length is the size to expect, unless the input is cut short
  // or the length lies; the inflater checks it either way.
  std::size_t expected = kFirstRoom;
  if (!job.inputFailure && in.size() >= 4) {
    expected = std::min<std::size_t>({trailerLength(in), kMaxMemberOutput, in.size() * kMaxInflateRatio});
  }
  job.output.resize(std::max<std::size_t>(expected, 1));
  std::size_t produced = 0;
  const auto stop = [&](Error error) {
    job.output.resize(produced);
    return fail(std::move(error));
  };
  for (;;) {
    if (produced == job.output.size()) {
      if (produced >= kMaxMemberOutput) {
        return stop(
            Error(fmt::format("gzip member at byte {} inflates to more than {} bytes", job.at, kMaxMemberOutput)));
      }
      job.output.resize(std::min(std::max(2 * produced, kFirstRoom), kMaxMemberOutput));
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

Result<std::unique_ptr<MemberPool>> startMemberPool(std::vector<std::unique_ptr<Inflater>> inflaters) {
  std::vector<MemberPool::Step> steps;
  for (std::unique_ptr<Inflater>& inflater : inflaters) {
    steps.emplace_back([inflater = std::shared_ptr<Inflater>(std::move(inflater))](MemberJob& job) {
      return inflateMember(*inflater, job);
    });
  }
  Result<std::unique_ptr<MemberPool>> pool = MemberPool::start(std::move(steps), kMembersPerWorker * inflaters.size());
  if (!pool) return fail(pool.error().context("gzip: start inflate threads"));
  return pool;
}

}  // namespace kelvane::backup
