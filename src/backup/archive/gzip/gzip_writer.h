#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/byte_sink.h"
#include "support/error.h"

namespace kelvane::backup {

// One gzip member written onto a borrowed sink: the fixed ten-byte header
// (no name, no time, unknown system), raw DEFLATE at level 6, then the CRC-32
// and length trailer. The first failure sticks and is returned by every later
// call, because the compressor may hold data the sink never took.
class GzipWriter : public ByteSink {
 public:
  explicit GzipWriter(ByteSink& out);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::span<const std::uint8_t> bytes) override;
  // Emits what the compressor still holds and the trailer.
  Status finish();

 private:
  Status deflateInto(int flush);
  Status remember(Status status);

  ByteSink& out_;
  z_stream stream_{};
  std::vector<std::uint8_t> chunk_;
  bool started_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t length_ = 0;  // modulo 2^32, as the trailer records it
  std::optional<Error> failure_;
};

}  // namespace kelvane::backup
