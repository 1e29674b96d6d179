/*
 * Inflates a gzip member's raw DEFLATE data with zlib and checks the trailer's CRC-32 and length
 * against what came out. Input and output may come in pieces, since the running checksum, the
 * length and a half-filled trailer are kept between calls. One object can serve many members in
 * turn, with reset before each new one.
 */
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "backup/archive/gzip/inflater.h"

namespace kelvane::backup {
namespace {

constexpr std::size_t kTrailerSize = 8;

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Raw deflate through zlib, the trailer read here: the header is the
// reader's, so that both libraries start from the same byte.
class ZlibInflater : public Inflater {
 public:
  // Negative window bits tell zlib to expect no header or trailer, so it verifies no checksum
  // itself.
  ZlibInflater() { inflateInit2(&stream_, -MAX_WBITS); }
  ~ZlibInflater() override { inflateEnd(&stream_); }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  void reset() override {
    inflateReset(&stream_);
    crc_ = crc32(0, nullptr, 0);
    length_ = 0;
    deflateEnded_ = false;
    trailerFilled_ = 0;
  }

  Result<InflateStep> inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    InflateStep step;
    if (!deflateEnded_) {
      // zlib counts in uInt, so a longer span is offered in part and the step's counts tell the
      // caller where to go on.
      const std::size_t inRoom = std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max());
      const std::size_t outRoom = std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max());
      stream_.next_in = const_cast<Bytef*>(in.data());
      stream_.avail_in = static_cast<uInt>(inRoom);
      stream_.next_out = out.data();
      stream_.avail_out = static_cast<uInt>(outRoom);
      const int code = ::inflate(&stream_, Z_NO_FLUSH);
      step.consumed = inRoom - stream_.avail_in;
      step.produced = outRoom - stream_.avail_out;
      crc_ = crc32(crc_, out.data(), static_cast<uInt>(step.produced));
      length_ += step.produced;
      // Z_BUF_ERROR means only that no progress was possible; it becomes a step with zero counts,
      // which inflateMember takes as input run out.
      if (code == Z_STREAM_END) {
        deflateEnded_ = true;
      } else if (code != Z_OK && code != Z_BUF_ERROR) {
        return fail(stream_.msg != nullptr ? stream_.msg : zError(code));
      }
      in = in.subspan(step.consumed);
    }
    // Not an else: the call that ends the data goes on into the trailer, which may itself come
    // split, say 3 bytes now and 5 later.
    if (deflateEnded_) {
      const std::size_t take = std::min(in.size(), kTrailerSize - trailerFilled_);
      std::copy_n(in.begin(), take, trailer_.begin() + static_cast<std::ptrdiff_t>(trailerFilled_));
      trailerFilled_ += take;
      step.consumed += take;
      if (trailerFilled_ == kTrailerSize) {
        if (littleEndian32(trailer_.data()) != crc_) return fail("incorrect data check");
        // The trailer holds the length modulo 2^32, so 4294967301 bytes are recorded as 5.
        if (littleEndian32(trailer_.data() + 4) != static_cast<std::uint32_t>(length_)) {
          return fail("incorrect length check");
        }
        step.ended = true;
      }
    }
    return step;
  }

 private:
  z_stream stream_{};
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t length_ = 0;
  bool deflateEnded_ = false;
  std::array<std::uint8_t, kTrailerSize> trailer_{};
  std::size_t trailerFilled_ = 0;
};

}  // namespace

std::unique_ptr<Inflater> makeZlibInflater() { return std::make_unique<ZlibInflater>(); }

}  // namespace kelvane::backup
