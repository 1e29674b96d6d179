#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backup/archive/gzip/inflater.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// Decompresses a stream of one or more gzip members back to back as one
// stream, each member's CRC-32 and length checked when its end is reached.
// The source is borrowed.
class GzipReader : public ByteSource {
 public:
  // Reads the first member's header at once, so that input that is not gzip
  // fails here, as "archive is not gzip: <why>", rather than at the first
  // read. A failure of the source itself keeps its own text.
  static Result<std::unique_ptr<GzipReader>> start(ByteSource& in, InflateBackend backend = defaultInflateBackend());
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills some of `into`; 0 only at the end of the last member.
  Result<std::size_t> read(std::span<std::uint8_t> into) override;
  // Decompresses what is left of the current member, discarding it, so that
  // its CRC-32 and length are checked; looks at nothing beyond that member.
  Status finishMember();

 private:
  GzipReader(ByteSource& in, std::unique_ptr<Inflater> inflater);
  // Reads more of the source behind what is buffered; false at its end.
  Result<bool> refill();
  // Makes `count` bytes available; false when the source ends first.
  Result<bool> have(std::size_t count);
  Status readHeader(bool first);
  Result<std::size_t> inflateSome(std::span<std::uint8_t> into);
  std::span<const std::uint8_t> buffered() const { return {input_.data() + begin_, end_ - begin_}; }

  ByteSource& in_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<std::uint8_t> input_;
  std::size_t begin_ = 0, end_ = 0;
  bool memberEnded_ = false;
};

}  // namespace kelvane::backup
