#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "support/error/error.h"
#include "support/io/byte_sink.h"

namespace kelvane::backup {

// One gzip member written onto a borrowed sink: the fixed ten-byte header
// (no name, no time, unknown system), raw DEFLATE at level 6, then the CRC-32
// and length trailer. The first failure sticks and is returned by every later
// call, because the compressor may hold data the sink never took.
//
// With one thread the DEFLATE data is zlib's single stream. With more, the
// input is cut into blocks that worker threads compress side by side, each
// primed with the 32 KiB before it and ended on a byte boundary, so that the
// blocks laid end to end are still one DEFLATE stream, and barely larger
// (the way pigz does it). `write` only queues blocks: compression goes on
// while the caller does something else, such as waiting for the database.
class GzipWriter : public ByteSink {
 public:
  // Large enough that the cost of ending a block and of starting the next one
  // without statistics stays far below 1% of the output, small enough that
  // a few blocks per thread in flight cost little memory.
  static constexpr std::size_t kBlockSize = 128 * 1024;
  // More threads than this only cost memory: together they compress faster
  // than a database cursor or a disk moves the data.
  static constexpr unsigned kMaxThreads = 64;

  // Asking for more than kMaxThreads threads gets kMaxThreads.
  explicit GzipWriter(ByteSink& out, unsigned threads = 1);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::span<const std::uint8_t> bytes) override;
  // Waits until the blocks handed to the workers have reached the sink or
  // failed; a failure is what the next call returns. Nothing to wait for
  // with one thread.
  void drain();
  // Emits what the compressor still holds and the trailer.
  Status finish();

 private:
  class Parallel;

  Status deflateInto(int flush);
  Status remember(Status status);

  ByteSink& out_;
  std::unique_ptr<Parallel> parallel_;  // null for the single stream
  z_stream stream_{};
  bool streamReady_ = false;
  std::vector<std::uint8_t> chunk_;
  bool started_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t length_ = 0;  // modulo 2^32, as the trailer records it
  std::optional<Error> failure_;
};

}  // namespace kelvane::backup
