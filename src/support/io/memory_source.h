#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "support/io/byte_source.h"

namespace kelvane {

// Reads a buffer it borrows, at most `step` bytes a call, so that tests and
// fuzzers can feed a reader without a file and split its input anywhere.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes, std::size_t step = SIZE_MAX)
      : bytes_(bytes), step_(std::max<std::size_t>(step, 1)) {}
  explicit MemorySource(std::string_view text, std::size_t step = SIZE_MAX)
      : MemorySource(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), step) {}

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({into.size(), bytes_.size(), step_});
    if (n > 0) std::memcpy(into.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t step_;
};

}  // namespace kelvane
