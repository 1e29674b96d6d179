#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "support/error/error.h"

namespace kelvane {
class TaskPool;
}

namespace kelvane::backup {

// The largest document a server stores: its limit for users' documents and
// the room it keeps beyond that for its own fields.
inline constexpr std::size_t kMaxDocumentBytes = (16 << 20) + (16 << 10);

// A member's largest document: its number, counting from 1, and its length.
struct DocumentSize {
  std::int64_t document = 0;
  std::uint64_t bytes = 0;
};

// Frames a collection member's documents by their declared lengths and
// validates each, as its bytes stream past in pieces of any size, so that a
// member a server would refuse part way is refused before a restore writes.
// Only a document cut by the end of a piece is copied.
//
// Framing is cheap and goes in order, on the feeding thread; validating the
// framed documents is the cost, so given a pool, runs of them are validated
// there, side by side, while the member streams on. The fault reported is
// still the member's first.
class DocumentCheck {
 public:
  // `memberBytes` is the member's length, known from its header, so that a
  // declared length past the member's end is refused at once.
  explicit DocumentCheck(std::uint64_t memberBytes, TaskPool* validators = nullptr)
      : memberBytes_(memberBytes), validators_(validators) {}
  // Waits for the validation still under way, which reads the fed bytes.
  ~DocumentCheck();
  DocumentCheck(const DocumentCheck&) = delete;
  DocumentCheck& operator=(const DocumentCheck&) = delete;

  // The member's next bytes, validated before the call returns. After the
  // first fault the rest is only counted.
  void feed(std::span<const std::uint8_t> bytes) { feed(bytes, nullptr); }
  // The same, of bytes that stay as they are while `keep` lives, so that
  // they can be validated on the pool after the call returns.
  void feed(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> keep);
  // Once the member has ended: the number of documents, or its first fault
  // as "document N at byte OFFSET: why".
  Result<std::int64_t> finish();
  // The largest document framed, the first of that length; none in a
  // member without documents. A server refuses a document larger than it
  // takes, which only the target can tell.
  DocumentSize largest() const { return largest_; }

 private:
  // Documents framed one after another, to be validated in order.
  struct Run {
    std::span<const std::uint8_t> bytes;
    std::int64_t firstDocument = 0;  // counting from 0
    std::uint64_t offset = 0;        // in the member, of the first document
    std::shared_ptr<const void> keep;
    std::size_t copied = 0;  // bytes of it copied out of the pieces fed
  };
  struct Fault {
    std::int64_t document = 0;
    Error why;
  };

  // Takes bytes into the document cut at a piece's end; what was used.
  std::size_t continueCarried(std::span<const std::uint8_t> bytes);
  // The length of the document that starts at the member's offset_.
  Result<std::size_t> lengthAt(std::span<const std::uint8_t> lengthField);
  void validate(Run run);
  void postRun(Run run);
  void validateOn(const Run& run);
  void recordAt(const Error& why, std::int64_t document, std::uint64_t offset) noexcept;
  void refuse(const Error& why);
  // The document at offset_, `length` bytes, framed whole.
  void framed(std::size_t length);
  void record(Fault fault);
  bool faulted();
  void waitForRuns();

  std::uint64_t memberBytes_;
  TaskPool* validators_;
  std::uint64_t offset_ = 0;           // in the member, of the next document to frame
  std::int64_t documents_ = 0;         // framed
  std::vector<std::uint8_t> carried_;  // the start of a document cut at a piece's end
  std::size_t carriedLength_ = 0;      // its declared length, once its length field is whole
  DocumentSize largest_;

  // Shared with the validators.
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned running_ = 0;         // runs handed to the pool and not yet done
  std::size_t copiedBytes_ = 0;  // of those runs, copied out of their pieces
  std::optional<Fault> fault_;   // the earliest found
};

}  // namespace kelvane::backup
