#include "backup/archive/collection_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "backup/archive.h"
#include "support/error/cancel.h"
#include "support/thread/task_pool.h"

namespace kelvane::backup {
namespace {

// One core hashes a member; inflating it takes about twice that, validating
// its documents about half.
constexpr unsigned kSideInflaters = 2;
constexpr unsigned kSideValidators = 1;

}  // namespace

Result<std::uint64_t> readCollectionData(TarReader& tar, const TarEntry& entry, BackgroundSha256& hasher,
                                         DocumentCheck& documents, const StopHook& stopRequested) {
  std::uint64_t bytes = 0;
  for (;;) {
    if (Status go = checkStop(stopRequested); !go) return fail(go.error());
    const std::span<std::uint8_t> into = hasher.buffer();
    const Result<std::size_t> got = tar.read(into);
    if (!got) return fail(got.error().context(fmt::format("extract {}", entry.name)));
    if (*got == 0) return bytes;
    documents.feed(into.first(*got), hasher.hold());
    hasher.submit(*got);
    bytes += *got;
  }
}

Result<std::unique_ptr<SideCheck>> SideCheck::start(const ReadableFile& file, const OpenOptions& options,
                                                    const EntryStart& from, const TarEntry& entry) {
  std::unique_ptr<SideCheck> check(new SideCheck(file, options, from, entry));
  Result<WorkerThread> thread = WorkerThread::start([side = check.get()] {
    const Status ran = side->run();
    side->done_.store(true, std::memory_order_release);
    return ran;
  });
  if (!thread) return fail(thread.error());
  check->thread_ = std::move(*thread);
  return check;
}

SideCheck::~SideCheck() = default;

Status SideCheck::run() {
  Walk walk;
  Result<std::unique_ptr<ByteSource>> in = file_.readFrom(from_.member.at, ReadPace::kChecking);
  if (!in) return fail(in.error().context("read archive"));
  walk.sources.push_back(std::move(*in));
  // Inflaters enough to outrun the one hasher, no more: each walk's pool
  // holds some megabytes of members.
  OpenOptions walkOptions = options_;
  walkOptions.threads = std::min(options_.threads, kSideInflaters);
  if (Status started = walk.start(walkOptions, from_); !started) return started;
  const Result<std::optional<TarEntry>> found = walk.next();
  if (!found) return fail(found.error().context("read archive"));
  if (!*found || (*found)->name != entry_.name || (*found)->size != entry_.size) {
    return fail(Error(kErrArchiveChanged).detail(fmt::format("{} is no longer where it was", entry_.name)));
  }
  BackgroundSha256 hasher;
  // After the hasher, so that it ends first: its tasks read the hasher's buffers.
  TaskPool validators(std::min(options_.threads, kSideValidators));
  DocumentCheck documents(entry_.size, &validators);
  const Result<std::uint64_t> bytes = readCollectionData(*walk.tar, entry_, hasher, documents, options_.stopRequested);
  if (!bytes) return fail(bytes.error());
  findings_.bytes = *bytes;
  findings_.documents = documents.finish();
  findings_.largest = documents.largest();
  Result<std::string> sha256 = hasher.hexDigest();
  if (!sha256) return fail(sha256.error());
  findings_.sha256 = std::move(*sha256);
  // The padding too: the pass that skips the entry takes it from the next
  // header on.
  if (Status s = walk.tar->skipToNext(); !s) return fail(s.error().context("read archive"));
  return {};
}

Result<CollectionFindings> SideCheck::finish() {
  if (Status ran = thread_.join(); !ran) return fail(ran.error());
  return std::move(findings_);
}

}  // namespace kelvane::backup
