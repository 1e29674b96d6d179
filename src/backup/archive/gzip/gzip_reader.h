#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace kelvane::backup {

// Decompresses a file of one or more gzip members back to back as one stream,
// each member's CRC-32 and length checked when its end is reached.
class GzipReader {
 public:
  // Takes the file and reads the first member's header at once, so that a
  // file that is not gzip fails here rather than at the first read.
  static Result<std::unique_ptr<GzipReader>> start(UniqueFd file);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills some of `into`; 0 only at the end of the last member.
  Result<std::size_t> read(std::span<std::uint8_t> into);
  // Decompresses what is left of the current member, discarding it, so that
  // its CRC-32 and length are checked; looks at nothing beyond that member.
  Status finishMember();

 private:
  explicit GzipReader(UniqueFd file);
  // Bytes read from the file into the input buffer; 0 at its end.
  Result<std::size_t> refill();
  Status readHeader();
  // One step of the current member; may produce nothing.
  Result<std::size_t> inflateSome(std::span<std::uint8_t> into);

  UniqueFd file_;
  z_stream stream_{};
  gz_header header_{};
  std::vector<std::uint8_t> input_;
  bool memberEnded_ = false;
};

}  // namespace kelvane::backup
