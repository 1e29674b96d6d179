#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "backup/archive/gzip/gzip_layout.h"
#include "support/error/error.h"
#include "support/io/byte_sink.h"

namespace kelvane::backup {

// A gzip stream written onto a borrowed sink. The first failure sticks and
// is returned by every later call, because the compressor may hold data the
// sink never took.
//
// The single stream is one member: the fixed ten-byte header (no name, no
// time, unknown system), zlib's raw DEFLATE at `level`, then the CRC-32 and
// length trailer. In blocks, worker threads compress the blocks with
// libdeflate at `level` side by side, and the members reach the sink in
// order. `write` only queues blocks: compression goes on while the caller
// does something else, such as waiting for the database.
class GzipWriter : public ByteSink {
 public:
  // Input per member. Larger blocks compress barely better (a member starts
  // with no history, which costs about 0.1% at this size) but give a reader
  // fewer places to start and use more memory per thread.
  static constexpr std::size_t kBlockSize = 1024 * 1024;
  // More threads than this only cost memory: together they compress faster
  // than a database cursor or a disk moves the data.
  static constexpr unsigned kMaxThreads = 64;
  // gzip's levels: 1 the fastest, 9 the smallest.
  static constexpr int kMinLevel = 1;
  static constexpr int kMaxLevel = 9;
  static constexpr int kDefaultLevel = 6;

  // `threads` compress the blocks, at least one and at most kMaxThreads; the
  // single stream is compressed on the caller's thread. `level` is brought
  // into kMinLevel to kMaxLevel.
  GzipWriter(ByteSink& out, unsigned threads, GzipLayout layout, int level = kDefaultLevel);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::span<const std::uint8_t> bytes) override;
  // Waits until the blocks handed to the workers have reached the sink or
  // failed; a failure is what the next call returns. Nothing to wait for
  // in the single stream.
  void drain();
  // Emits what the compressor still holds and ends the stream.
  Status finish();

 private:
  class Blocks;

  Status deflateInto(int flush);
  Status remember(Status status);

  ByteSink& out_;
  std::unique_ptr<Blocks> blocks_;  // null for the single stream
  z_stream stream_{};
  bool streamReady_ = false;
  std::vector<std::uint8_t> chunk_;
  bool started_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t length_ = 0;  // modulo 2^32, as the trailer records it
  std::optional<Error> failure_;
};

}  // namespace kelvane::backup
