#pragma once

#include <cstdint>
#include <span>

#include "support/error/error.h"

namespace kelvane::mongo {

// The first document of a run of concatenated BSON documents, and what follows.
struct BsonSplit {
  std::span<const std::uint8_t> document;
  std::span<const std::uint8_t> rest;
};

// Cuts off the first document by its declared length alone; what is inside it
// is for the server to judge.
Result<BsonSplit> splitBson(std::span<const std::uint8_t> bytes);

}  // namespace kelvane::mongo
