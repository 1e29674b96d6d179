#include "backup/restore/load/document_batches.h"

#include <fmt/format.h>

#include <algorithm>

#include "mongo/bson_split.h"

namespace kelvane::backup {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;
// What the buffer grows by at least, near a member's end.
constexpr std::size_t kSmallestChunk = 64 << 10;
using mongo::kLengthField;

}  // namespace

DocumentBatches::DocumentBatches(ByteSource& member, std::uint64_t memberBytes, std::string name)
    : member_(member), unread_(memberBytes), name_(std::move(name)) {}

Status DocumentBatches::fill(std::size_t count) {
  while (filled_ < count && !ended_) {
    // The buffer is not cleared between reads, and grows only once it is full
    // or too small for the document, by a chunk at least, so that a source
    // of small reads costs no more than one of large ones. It grows to that
    // size and no further: a vector left to grow doubles. The chunk is no
    // larger than what is left of the member, as thousands of small
    // collections would each zero a whole one.
    if (buffer_.size() < count || buffer_.size() == filled_) {
      const auto chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(unread_, kSmallestChunk, kReadChunk));
      const std::size_t wanted = std::max(count, filled_ + chunk);
      buffer_.reserve(wanted);
      buffer_.resize(wanted);
    }
    const Result<std::size_t> got = member_.read(std::span(buffer_).subspan(filled_));
    if (!got) return fail(got.error().context(fmt::format("read {}", name_)));
    filled_ += *got;
    unread_ -= std::min<std::uint64_t>(unread_, *got);
    if (*got == 0) ended_ = true;
  }
  return {};
}

Result<DocumentBatch> DocumentBatches::next() {
  DocumentBatch batch;
  batch.first = documents_;
  // Offsets, not views: the buffer may move while it fills.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  std::size_t used = 0;  // of buffer_, by whole documents of this batch
  while (cuts.size() < kInsertBatchSize) {
    if (Status s = fill(used + kLengthField); !s) return fail(s.error());
    if (filled_ == used) break;  // the member ends after a whole document
    if (filled_ - used >= kLengthField) {
      // Read as far as the document claims; a claim longer than what is left
      // of the member is refused without reading the rest.
      const Result<std::size_t> length =
          mongo::declaredLength(std::span(buffer_).subspan(used).first<kLengthField>(), filled_ - used + unread_);
      if (!length) return fail(length.error().context(name_));
      if (used > 0 && used + *length > kMaxBatchBytes) break;
      if (Status s = fill(used + *length); !s) return fail(s.error());
    }
    const Result<mongo::BsonSplit> split = mongo::splitBson(std::span(buffer_).subspan(used, filled_ - used));
    if (!split) return fail(split.error().context(name_));
    cuts.emplace_back(used, split->document.size());
    used += split->document.size();
  }
  // The batch takes the buffer its documents lie in, whose capacity is theirs
  // and at most a read or two more, as the buffer grows to what is wanted and
  // no further; what follows them moves to a buffer of its own. A copy would
  // hold the batch twice while it is made.
  std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(used),
                                 buffer_.begin() + static_cast<std::ptrdiff_t>(filled_));
  buffer_.resize(used);
  batch.bytes = std::move(buffer_);
  buffer_ = std::move(rest);
  filled_ = buffer_.size();
  batch.documents.reserve(cuts.size());
  for (const auto& [offset, length] : cuts) batch.documents.emplace_back(batch.bytes.data() + offset, length);
  documents_ += static_cast<std::int64_t>(cuts.size());
  return batch;
}

}  // namespace kelvane::backup
