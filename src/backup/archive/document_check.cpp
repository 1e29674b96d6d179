#include "backup/archive/document_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "mongo/bson_split.h"
#include "support/thread/guarded.h"
#include "support/thread/task_pool.h"

namespace kelvane::backup {

using mongo::kLengthField;

namespace {

// Runs out on the pool at once, for each member: the pieces they lie in are
// lent by the hasher, and a few are enough to keep every validator busy.
constexpr unsigned kMaxRuns = 8;
// The documents cut by a piece's end are copied whole; those out on the pool
// at once hold no more than this. A larger one is validated on the reading
// thread, in its one copy: documents that large are few to a piece, and
// cost little to walk beside copying them.
constexpr std::size_t kMaxCopiedBytes = 1 << 20;

Error faultAt(const Error& why, std::int64_t document, std::uint64_t offset) {
  return Error(why).context(fmt::format("document {} at byte {}", document + 1, offset));
}

}  // namespace

DocumentCheck::~DocumentCheck() { waitForRuns(); }

void DocumentCheck::record(Fault fault) {
  const std::lock_guard lock(mutex_);
  if (!fault_ || fault.document < fault_->document) fault_ = std::move(fault);
}

void DocumentCheck::framed(std::size_t length) {
  if (length > largest_.bytes) largest_ = {.document = documents_ + 1, .bytes = length};
  ++documents_;
  offset_ += length;
}

void DocumentCheck::refuse(const Error& why) { record({documents_, faultAt(why, documents_, offset_)}); }

bool DocumentCheck::faulted() {
  const std::lock_guard lock(mutex_);
  return fault_.has_value();
}

void DocumentCheck::waitForRuns() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

Result<std::size_t> DocumentCheck::lengthAt(std::span<const std::uint8_t> lengthField) {
  const Result<std::size_t> length = mongo::declaredLength(lengthField.first<kLengthField>(), memberBytes_ - offset_);
  if (!length) return length;
  // A claim no server could store is refused before it is buffered.
  if (*length > kMaxDocumentBytes) {
    return fail(
        fmt::format("BSON document declares length {}, more than a server stores ({})", *length, kMaxDocumentBytes));
  }
  return length;
}

void DocumentCheck::validateOn(const Run& run) {
  {
    // Nothing here could come before a fault already found.
    const std::lock_guard lock(mutex_);
    if (fault_ && fault_->document < run.firstDocument) return;
  }
  std::span<const std::uint8_t> rest = run.bytes;
  std::int64_t document = run.firstDocument;
  std::uint64_t offset = run.offset;
  // Framed already: each length is known to fit.
  Status checked = guarded([&]() -> Status {
    while (!rest.empty()) {
      const Result<mongo::BsonSplit> split = mongo::splitBson(rest);
      if (!split) return fail(split.error());
      if (Status valid = mongo::validateDocument(split->document); !valid) return valid;
      ++document;
      offset += split->document.size();
      rest = split->rest;
    }
    return {};
  });
  if (!checked) recordAt(checked.error(), document, offset);
}

void DocumentCheck::recordAt(const Error& why, std::int64_t document, std::uint64_t offset) noexcept {
  // A validator must tell its fault even when memory has run out for its
  // text: a task that throws leaves the check waiting for it.
  Fault fault{document, kErrOutOfMemory};
  const Status described = guarded([&] {
    fault.why = faultAt(why, document, offset);
    return Status{};
  });
  (void)described;
  record(std::move(fault));
}

void DocumentCheck::validate(Run run) {
  if (validators_ == nullptr || !run.keep) return validateOn(run);
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, &run] {
      return running_ < kMaxRuns && (copiedBytes_ == 0 || copiedBytes_ + run.copied <= kMaxCopiedBytes);
    });
    ++running_;
    copiedBytes_ += run.copied;
  }
  const std::size_t copied = run.copied;
  // Posting takes memory; a run that was never posted is not waited for.
  try {
    postRun(std::move(run));
  } catch (...) {
    const std::lock_guard lock(mutex_);
    --running_;
    copiedBytes_ -= copied;
    throw;
  }
}

void DocumentCheck::postRun(Run run) {
  validators_->post([this, run = std::move(run)]() mutable {
    validateOn(run);
    // The bytes go back before the member can be finished.
    run.keep.reset();
    // Told under the lock: once a waiter sees the last run done, it may end
    // the check, and this thread must not touch it after.
    const std::lock_guard lock(mutex_);
    --running_;
    copiedBytes_ -= run.copied;
    changed_.notify_all();
  });
}

std::size_t DocumentCheck::continueCarried(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  if (carried_.size() < kLengthField) {
    used = std::min(kLengthField - carried_.size(), bytes.size());
    carried_.insert(carried_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
    if (carried_.size() < kLengthField) return used;
    const Result<std::size_t> length = lengthAt(carried_);
    if (!length) {
      refuse(length.error());
      return bytes.size();
    }
    carriedLength_ = *length;
  }
  const std::size_t take = std::min(carriedLength_ - carried_.size(), bytes.size() - used);
  carried_.insert(carried_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                  bytes.begin() + static_cast<std::ptrdiff_t>(used + take));
  if (carried_.size() == carriedLength_) {
    const std::size_t length = carried_.size();
    if (validators_ == nullptr || length > kMaxCopiedBytes) {
      // Validated here, its copy is the only one held, as it ever was.
      validateOn({.bytes = carried_, .firstDocument = documents_, .offset = offset_, .keep = nullptr, .copied = 0});
      carried_.clear();
    } else {
      // The document is whole and its own: it can be validated anywhere.
      auto document = std::make_shared<const std::vector<std::uint8_t>>(std::move(carried_));
      carried_.clear();
      validate(
          {.bytes = *document, .firstDocument = documents_, .offset = offset_, .keep = document, .copied = length});
    }
    carriedLength_ = 0;
    framed(length);
  }
  return used + take;
}

void DocumentCheck::feed(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> keep) {
  if (faulted()) return;
  if (!carried_.empty()) {
    bytes = bytes.subspan(continueCarried(bytes));
    if (bytes.empty() || !carried_.empty() || faulted()) return;
  }
  // The whole documents in the piece make one run.
  const std::int64_t firstDocument = documents_;
  const std::uint64_t firstOffset = offset_;
  const auto endRun = [&](std::size_t end) {
    if (end > 0)
      validate({.bytes = bytes.first(end),
                .firstDocument = firstDocument,
                .offset = firstOffset,
                .keep = keep,
                .copied = 0});
  };
  std::size_t at = 0;
  while (bytes.size() - at >= kLengthField) {
    const Result<std::size_t> length = lengthAt(bytes.subspan(at));
    if (!length) {
      endRun(at);
      return refuse(length.error());
    }
    if (*length > bytes.size() - at) {
      carried_.reserve(*length);
      carriedLength_ = *length;
      break;
    }
    at += *length;
    framed(*length);
  }
  endRun(at);
  carried_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
}

Result<std::int64_t> DocumentCheck::finish() {
  waitForRuns();
  if (!faulted() && !carried_.empty()) {
    refuse(Error(fmt::format("truncated BSON: {} trailing bytes", carried_.size())));
  }
  const std::lock_guard lock(mutex_);
  if (fault_) return fail(fault_->why);
  return documents_;
}

}  // namespace kelvane::backup
