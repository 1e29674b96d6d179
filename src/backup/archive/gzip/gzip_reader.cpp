#include "backup/archive/gzip/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace kelvane::backup {
namespace {

constexpr std::size_t kInputChunk = 1024 * 1024;
constexpr std::size_t kFixedHeader = 10;

// Header flags (RFC 1952).
constexpr std::uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;

const Error kTruncated("unexpected end of compressed data");

}  // namespace

GzipReader::GzipReader(ByteSource& in, std::unique_ptr<Inflater> inflater)
    : in_(in), inflater_(std::move(inflater)), input_(kInputChunk) {}

Result<std::unique_ptr<GzipReader>> GzipReader::start(ByteSource& in, InflateBackend backend) {
  Result<std::unique_ptr<Inflater>> inflater = makeInflater(backend);
  if (!inflater) return fail(inflater.error());
  std::unique_ptr<GzipReader> reader(new GzipReader(in, std::move(*inflater)));
  if (Status s = reader->readHeader(true); !s) return fail(s.error());
  return reader;
}

Result<bool> GzipReader::refill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == input_.size()) {
    std::memmove(input_.data(), input_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const Result<std::size_t> got = in_.read(std::span(input_).subspan(end_));
  if (!got) return fail(got.error());
  end_ += *got;
  return *got > 0;
}

Result<bool> GzipReader::have(std::size_t count) {
  while (end_ - begin_ < count) {
    const Result<bool> more = refill();
    if (!more || !*more) return more;
  }
  return true;
}

// The header is read here rather than by either library, so that both see
// the same bytes and a damaged header reads the same; the texts are zlib's.
Status GzipReader::readHeader(bool first) {
  const auto format = [first](std::string_view why) {
    return first ? Error(std::string(why)).context("archive is not gzip") : Error(std::string(why));
  };
  const auto need = [&](std::size_t count) -> Status {
    const Result<bool> got = have(count);
    if (!got) return fail(got.error());
    if (!*got) {
      return fail(format(first && end_ == begin_ && count == kFixedHeader
                             ? "the file is empty"
                             : "unexpected end of file in the gzip header"));
    }
    return {};
  };
  uLong crc = crc32(0, nullptr, 0);
  const auto take = [&](std::size_t count) {
    crc = crc32(crc, input_.data() + begin_, static_cast<uInt>(count));
    const std::uint8_t* bytes = input_.data() + begin_;
    begin_ += count;
    return bytes;
  };

  if (Status s = need(kFixedHeader); !s) return s;
  const std::uint8_t* fixed = input_.data() + begin_;
  if (fixed[0] != 0x1f || fixed[1] != 0x8b) return fail(format("incorrect header check"));
  if (fixed[2] != Z_DEFLATED) return fail(format("unknown compression method"));
  const std::uint8_t flags = fixed[3];
  if (flags & kFlagsReserved) return fail(format("unknown header flags set"));
  (void)take(kFixedHeader);
  if (flags & kFlagExtra) {
    if (Status s = need(2); !s) return s;
    const std::uint8_t* length = take(2);
    std::size_t extra = static_cast<std::size_t>(length[0]) | static_cast<std::size_t>(length[1]) << 8;
    while (extra > 0) {
      if (Status s = need(1); !s) return s;
      const std::size_t piece = std::min(extra, end_ - begin_);
      (void)take(piece);
      extra -= piece;
    }
  }
  for (const std::uint8_t text : {kFlagName, kFlagComment}) {
    if (!(flags & text)) continue;
    for (;;) {
      if (Status s = need(1); !s) return s;
      if (*take(1) == 0) break;
    }
  }
  if (flags & kFlagHcrc) {
    const std::uint32_t expected = static_cast<std::uint32_t>(crc) & 0xffff;
    if (Status s = need(2); !s) return s;
    const std::uint8_t* stored = take(2);
    if ((static_cast<std::uint32_t>(stored[0]) | static_cast<std::uint32_t>(stored[1]) << 8) != expected) {
      return fail(format("header crc mismatch"));
    }
  }
  inflater_->reset();
  memberEnded_ = false;
  return {};
}

Result<std::size_t> GzipReader::inflateSome(std::span<std::uint8_t> into) {
  for (;;) {
    // The inflater goes first even with no input left: it may hold output
    // back from what it consumed before.
    const Result<InflateStep> step = inflater_->inflate(buffered(), into);
    if (!step) return fail(step.error());
    begin_ += step->consumed;
    memberEnded_ = step->ended;
    if (step->produced > 0 || step->ended) return step->produced;
    if (step->consumed > 0 && begin_ != end_) continue;
    // Nothing more comes of what is buffered: the next step needs more input.
    const Result<bool> more = refill();
    if (!more) return fail(more.error());
    if (!*more) return fail(kTruncated);
  }
}

Result<std::size_t> GzipReader::read(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    if (memberEnded_) {
      // Input after a member's trailer must be another member.
      const Result<bool> more = have(1);
      if (!more) return fail(more.error());
      if (!*more) return 0;
      if (Status s = readHeader(false); !s) return fail(s.error());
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
