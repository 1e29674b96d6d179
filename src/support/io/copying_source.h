#pragma once

#include <cstdint>
#include <span>

#include "support/io/byte_sink.h"
#include "support/io/byte_source.h"

namespace kelvane {

// Passes on what `in` yields after writing it to `copy`, so that a stream
// read once is also kept; a failed copy fails the read.
class CopyingSource : public ByteSource {
 public:
  CopyingSource(ByteSource& in, ByteSink& copy) : in_(in), copy_(copy) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const Result<std::size_t> got = in_.read(into);
    if (!got || *got == 0) return got;
    if (Status copied = copy_.write(into.first(*got)); !copied) return fail(copied.error());
    return got;
  }

 private:
  ByteSource& in_;
  ByteSink& copy_;
};

}  // namespace kelvane
