#pragma once

#include <cstdint>
#include <span>

#include "support/error/error.h"

namespace kelvane {

// A readable byte stream: a file, standard input, a decompressor, a buffer in
// a test.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills some of `into`; 0 only at the end of the stream (or for an empty
  // `into`).
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

}  // namespace kelvane
