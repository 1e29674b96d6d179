#include "backup/archive/gzip/gzip_writer.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace kelvane::backup {
namespace {

constexpr int kLevel = 6;
constexpr int kRawDeflate = -15;  // negative window bits: no zlib wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 64 * 1024;

constexpr std::array<std::uint8_t, 10> kHeader{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

Error zlibError(const char* what, int code, const z_stream& stream) {
  return Error(fmt::format("{}: {}", what, stream.msg != nullptr ? stream.msg : zError(code)));
}

}  // namespace

GzipWriter::GzipWriter(ByteSink& out) : out_(out), chunk_(kChunk) {
  const int code = deflateInit2(&stream_, kLevel, Z_DEFLATED, kRawDeflate, kMemLevel, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) failure_ = zlibError("gzip", code, stream_);
  crc_ = static_cast<std::uint32_t>(crc32(0, Z_NULL, 0));
}

GzipWriter::~GzipWriter() { deflateEnd(&stream_); }

Status GzipWriter::remember(Status status) {
  if (!status) failure_ = status.error();
  return status;
}

Status GzipWriter::write(std::span<const std::uint8_t> bytes) {
  if (failure_) return fail(*failure_);
  if (!started_) {
    started_ = true;
    if (Status s = remember(out_.write(kHeader)); !s) return s;
  }
  while (!bytes.empty()) {
    // zlib counts in 32-bit units; feed it in pieces it can count.
    const std::size_t piece = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc_ = static_cast<std::uint32_t>(crc32(crc_, bytes.data(), static_cast<uInt>(piece)));
    length_ += static_cast<std::uint32_t>(piece);
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(piece);
    if (Status s = deflateInto(Z_NO_FLUSH); !s) return s;
    bytes = bytes.subspan(piece);
  }
  return {};
}

Status GzipWriter::deflateInto(int flush) {
  for (;;) {
    stream_.next_out = chunk_.data();
    stream_.avail_out = static_cast<uInt>(chunk_.size());
    const int code = deflate(&stream_, flush);
    if (code == Z_STREAM_ERROR) return remember(fail(zlibError("gzip", code, stream_)));
    const std::size_t produced = chunk_.size() - stream_.avail_out;
    if (produced > 0) {
      if (Status s = remember(out_.write(std::span(chunk_.data(), produced))); !s) return s;
    }
    if (flush == Z_FINISH ? code == Z_STREAM_END : stream_.avail_out != 0) return {};
  }
}

Status GzipWriter::finish() {
  if (Status s = write({}); !s) return s;  // an archive always has its header
  if (Status s = deflateInto(Z_FINISH); !s) return s;
  std::array<std::uint8_t, 8> trailer{};
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<std::uint8_t>(length_ >> (8 * i));
  }
  return remember(out_.write(trailer));
}

}  // namespace kelvane::backup
