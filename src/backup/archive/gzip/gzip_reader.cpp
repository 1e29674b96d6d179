#include "backup/archive/gzip/gzip_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kelvane::backup {
namespace {

constexpr int kGzipOnly = 16 + MAX_WBITS;
constexpr std::size_t kInputChunk = 256 * 1024;

Error zlibError(int code, const z_stream& stream) { return Error(stream.msg != nullptr ? stream.msg : zError(code)); }

const Error kTruncated("unexpected end of compressed data");

}  // namespace

GzipReader::GzipReader(UniqueFd file) : file_(std::move(file)), input_(kInputChunk) {}

// The decompressor goes first, the file after it.
GzipReader::~GzipReader() {
  inflateEnd(&stream_);
  file_.close();
}

Result<std::unique_ptr<GzipReader>> GzipReader::start(UniqueFd file) {
  std::unique_ptr<GzipReader> reader(new GzipReader(std::move(file)));
  if (const int code = inflateInit2(&reader->stream_, kGzipOnly); code != Z_OK) {
    return fail(zlibError(code, reader->stream_));
  }
  if (Status s = reader->readHeader(); !s) return fail(s.error());
  return reader;
}

Result<std::size_t> GzipReader::refill() {
  for (;;) {
    const ssize_t n = ::read(file_.get(), input_.data(), input_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read: {}", std::strerror(errno)));
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(n);
    return static_cast<std::size_t>(n);
  }
}

Status GzipReader::readHeader() {
  inflateGetHeader(&stream_, &header_);
  // Z_BLOCK stops right after the header; no output space is needed for it.
  std::uint8_t unused = 0;
  bool anyInput = false;
  while (header_.done == 0) {
    if (stream_.avail_in == 0) {
      const Result<std::size_t> got = refill();
      if (!got) return fail(got.error());
      if (*got == 0) return fail(anyInput ? "unexpected end of file in the gzip header" : "the file is empty");
      anyInput = true;
    }
    stream_.next_out = &unused;
    stream_.avail_out = 0;
    const int code = inflate(&stream_, Z_BLOCK);
    if (code != Z_OK && code != Z_BUF_ERROR) return fail(zlibError(code, stream_));
  }
  return {};
}

Result<std::size_t> GzipReader::inflateSome(std::span<std::uint8_t> into) {
  if (stream_.avail_in == 0) {
    const Result<std::size_t> got = refill();
    if (!got) return fail(got.error());
    if (*got == 0) return fail(kTruncated);
  }
  const std::size_t room = std::min<std::size_t>(into.size(), std::numeric_limits<uInt>::max());
  stream_.next_out = into.data();
  stream_.avail_out = static_cast<uInt>(room);
  const int code = inflate(&stream_, Z_NO_FLUSH);
  if (code == Z_STREAM_END) {
    memberEnded_ = true;
  } else if (code != Z_OK && code != Z_BUF_ERROR) {
    return fail(zlibError(code, stream_));
  }
  return room - stream_.avail_out;
}

Result<std::size_t> GzipReader::read(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    if (memberEnded_) {
      // Input after a member's trailer must be another member.
      if (stream_.avail_in == 0) {
        const Result<std::size_t> got = refill();
        if (!got) return fail(got.error());
        if (*got == 0) return 0;
      }
      inflateReset(&stream_);
      memberEnded_ = false;
    }
    const Result<std::size_t> produced = inflateSome(into);
    if (!produced || *produced > 0) return produced;
  }
  return 0;
}

Status GzipReader::finishMember() {
  std::vector<std::uint8_t> scratch(64 * 1024);
  while (!memberEnded_) {
    const Result<std::size_t> produced = inflateSome(scratch);
    if (!produced) return fail(produced.error());
  }
  return {};
}

}  // namespace kelvane::backup
