#pragma once

#include <cstdint>
#include <span>

#include "support/error/error.h"

namespace kelvane::mongo {

// A length field and the closing zero byte.
inline constexpr std::size_t kSmallestDocument = 5;
inline constexpr std::size_t kLengthField = 4;

// The first document of a run of concatenated BSON documents, and what follows.
struct BsonSplit {
  std::span<const std::uint8_t> document;
  std::span<const std::uint8_t> rest;
};

// The length the document starting with `lengthField` declares, accepted only
// when it is at least the smallest document and no more than the `remaining`
// bytes of the run it starts, so that a caller can refuse a claim before it
// reads on to find out.
Result<std::size_t> declaredLength(std::span<const std::uint8_t, kLengthField> lengthField, std::uint64_t remaining);

// Cuts off the first document by its declared length alone; what is inside it
// is for validateDocument, or the server, to judge.
Result<BsonSplit> splitBson(std::span<const std::uint8_t> bytes);

// Whether `document`, one whole document by its declared length, is one the
// server would take: it ends in its zero byte; every element, nested
// documents, arrays and code-with-scope values included, has a known type and
// a length that fits; it is nested no deeper than a server stores; and its
// _id is none of the types a server refuses as one. Text is not checked for
// UTF-8, which MongoDB stores as it comes.
Status validateDocument(std::span<const std::uint8_t> document);

}  // namespace kelvane::mongo
