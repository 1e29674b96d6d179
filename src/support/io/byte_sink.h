#pragma once

#include <cstdint>
#include <span>

#include "support/error/error.h"

namespace kelvane {

// A writable byte stream: a file, standard output, a buffer in a test.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte or fails.
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace kelvane
