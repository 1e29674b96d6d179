#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "support/error/error.h"
#include "support/io/byte_sink.h"

namespace kelvane::backup {

// A tar stream of regular files onto a sink. Each member is a header, then
// its data; the padding to the next block goes out lazily, before the next
// header or the end. A failed write sticks: every later call repeats it.
class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}

  // `size` bytes of data must follow; `mtime` is recorded to the nearest second.
  Status writeHeader(std::string_view path, std::uint64_t size, std::chrono::system_clock::time_point mtime);
  Status writeData(std::span<const std::uint8_t> bytes);
  // Pads the last member and writes the two zero blocks that end the stream.
  Status finish();

 private:
  Status emit(std::span<const std::uint8_t> bytes);
  Status emitZeros(std::size_t count);

  ByteSink& out_;
  std::size_t pendingPadding_ = 0;
  std::optional<Error> failure_;
};

}  // namespace kelvane::backup
