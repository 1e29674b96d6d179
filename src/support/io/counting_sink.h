#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "support/io/byte_sink.h"

namespace kelvane {

// Passes every write on to `inner` and counts the bytes that got there, for a
// report of the size of what was written, wherever it went.
class CountingSink : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}

  Status write(std::span<const std::uint8_t> bytes) override {
    Status written = inner_.write(bytes);
    if (written) count_ += static_cast<std::int64_t>(bytes.size());
    return written;
  }

  std::int64_t count() const { return count_; }

 private:
  ByteSink& inner_;
  std::atomic<std::int64_t> count_ = 0;
};

}  // namespace kelvane
