#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/error/error.h"

namespace kelvane::backup {

// The largest document a server stores: its limit for users' documents and
// the room it keeps beyond that for its own fields.
inline constexpr std::size_t kMaxDocumentBytes = (16 << 20) + (16 << 10);

// Frames a collection member's documents by their declared lengths and
// validates each, as its bytes stream past in pieces of any size, so that a
// member a server would refuse part way is refused before a restore writes.
// Only a document cut by the end of a piece is copied.
class DocumentCheck {
 public:
  // `memberBytes` is the member's length, known from its header, so that a
  // declared length past the member's end is refused at once.
  explicit DocumentCheck(std::uint64_t memberBytes) : memberBytes_(memberBytes) {}

  // The member's next bytes. After the first fault the rest is only counted.
  void feed(std::span<const std::uint8_t> bytes);
  // Once the member has ended: the number of documents, or its first fault
  // as "document N at byte OFFSET: why".
  Result<std::int64_t> finish();

 private:
  // Takes bytes into the document cut at a piece's end; what was used.
  std::size_t continueCarried(std::span<const std::uint8_t> bytes);
  // The length of the document that starts at the member's offset_.
  Result<std::size_t> lengthAt(std::span<const std::uint8_t> lengthField);
  void checkDocument(std::span<const std::uint8_t> document);
  void refuse(const Error& why);

  std::uint64_t memberBytes_;
  std::uint64_t offset_ = 0;  // in the member, of the next document
  std::int64_t documents_ = 0;
  std::vector<std::uint8_t> carried_;  // the start of a document cut at a piece's end
  std::size_t carriedLength_ = 0;      // its declared length, once its length field is whole
  std::optional<Error> fault_;
};

}  // namespace kelvane::backup
