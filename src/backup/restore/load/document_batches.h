#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// Documents per unordered insert; the client splits further to fit the
// server's limits.
inline constexpr std::size_t kInsertBatchSize = 1000;
// A batch also ends before the document that would take it past this many
// bytes (a larger document goes alone), so that what a restore holds stays
// small whatever the documents' size.
inline constexpr std::size_t kMaxBatchBytes = 8 << 20;

// Whole documents, cut from a member by their declared lengths, and the
// bytes they are views into, in a buffer of about their size.
struct DocumentBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::span<const std::uint8_t>> documents;
  std::int64_t first = 0;  // documents of the member before this batch
};

// Cuts a collection member into batches as it streams past, holding one
// batch and what it has read of the next.
class DocumentBatches {
 public:
  // `memberBytes` is the member's length, known before it is read, so that a
  // length no member could hold is refused without reading on to find out;
  // `name` is for messages.
  DocumentBatches(ByteSource& member, std::uint64_t memberBytes, std::string name);

  // The next batch; one without documents at the end of the member. Fails as
  // "<name>: <why>" where the member does not split into documents, and as
  // "read <name>: <why>" where the member cannot be read.
  Result<DocumentBatch> next();
  // Whether the member has been read to its end, checks included, and every
  // document of it handed out: next() has nothing more to give.
  bool done() const { return ended_ && filled_ == 0; }

 private:
  // Reads until `count` bytes are buffered or the member ends.
  Status fill(std::size_t count);

  ByteSource& member_;
  std::uint64_t unread_;  // of the member, not yet buffered
  std::string name_;
  std::vector<std::uint8_t> buffer_;  // bytes read past the last batch, and room
  std::size_t filled_ = 0;            // of buffer_, by bytes read
  bool ended_ = false;
  std::int64_t documents_ = 0;
};

}  // namespace kelvane::backup
