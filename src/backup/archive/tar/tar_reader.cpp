/*
 * Walks a tar stream from front to back, one entry at a time. next() discards what is left of the
 * current entry, folds pax and GNU long-name headers into the entry they precede, and sets
 * remaining_ and padding_; read() then hands out that entry's data and counts remaining_ down. The
 * source is only ever read forward, so an entry's data must be read before next() is called again.
 */
#include "backup/archive/tar/tar_reader.h"

#include <array>
#include <utility>

namespace kelvane::backup {
namespace {

// Pax headers and GNU long names are held whole; a name longer than this is
// no name any file system takes.
constexpr std::int64_t kMaxSpecialSize = 1 << 20;

const Error kTruncated("unexpected end of the tar stream");

// Links, devices, FIFOs and directories carry no data whatever their size says.
bool headerOnly(char typeflag) { return typeflag >= '1' && typeflag <= '6'; }

}  // namespace

// Loops because a source may return less than asked. False means the stream ended before the first
// byte, which callers may take as a proper end; an end after some bytes is an error. An empty span
// returns true without reading.
Result<bool> TarReader::readExactly(std::span<std::uint8_t> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    const Result<std::size_t> got = in_.read(into.subspan(filled));
    if (!got) return fail(got.error());
    if (*got == 0) {
      if (filled == 0) return false;
      return fail(kTruncated);
    }
    filled += *got;
    position_ += *got;
  }
  return true;
}

Status TarReader::skip(std::uint64_t count) {
  std::array<std::uint8_t, 64 * 1024> scratch;
  while (count > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    const Result<bool> got = readExactly(std::span(scratch.data(), piece));
    if (!got) return fail(got.error());
    // The bytes were promised by a header, so even an end on a piece boundary is a truncation.
    if (!*got) return fail(kTruncated);
    count -= piece;
  }
  return {};
}

Result<std::string> TarReader::readSpecialData(std::int64_t size) {
  // Checked before the string is allocated, so a header cannot demand an arbitrary amount of
  // memory.
  if (size > kMaxSpecialSize) return fail("invalid tar header: extended header too large");
  std::string data(static_cast<std::size_t>(size), '\0');
  const Result<bool> got = readExactly(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
  if (!got) return fail(got.error());
  if (!*got && size > 0) return fail(kTruncated);
  // The padding is left for skipToNext, which next() runs before reading the following header.
  padding_ = tar::paddingFor(static_cast<std::uint64_t>(size));
  return data;
}

// These blocks sit between the header and the data and are not counted in the entry's size. The
// header has announced the first one, so it is read before any flag is tested.
Status TarReader::skipSparseExtensions() {
  tar::Block block;
  do {
    const Result<bool> got = readExactly(block);
    if (!got) return fail(got.error());
    if (!*got) return fail(kTruncated);
  } while (tar::sparseExtensionContinues(block));
  return {};
}

Status TarReader::skipToNext() {
  if (Status s = skip(std::exchange(remaining_, 0)); !s) return s;
  std::array<std::uint8_t, tar::kBlockSize> padding;
  // With no padding due, the empty read returns true. A partly present padding fails as truncated.
  const Result<bool> padded = readExactly(std::span(padding.data(), padding_));
  if (!padded) return fail(padded.error());
  // A stream that ends right after an entry's data, without its padding,
  // ends where the next header would begin; next() says so.
  if (*padded) padding_ = 0;
  return {};
}

Result<std::optional<TarEntry>> TarReader::next() {
  // Fresh for each call, so overrides reach only the entry that follows them.
  Prefix prefix;
  for (;;) {
    if (Status s = skipToNext(); !s) return fail(s.error());
    if (padding_ > 0) return std::nullopt;
    const Result<std::optional<tar::HeaderBlock>> header = readHeaderBlock();
    if (!header) return fail(header.error());
    if (!*header) return std::nullopt;
    const Result<bool> folded = foldPrefix(**header, prefix);
    if (!folded) return fail(folded.error());
    if (*folded) continue;
    const Result<TarEntry> entry = beginEntry(**header, prefix);
    if (!entry) return fail(entry.error());
    return *entry;
  }
}

Result<std::optional<tar::HeaderBlock>> TarReader::readHeaderBlock() {
  tar::Block block;
  const Result<bool> got = readExactly(block);
  if (!got) return fail(got.error());
  if (!*got) return std::nullopt;
  // Tested before decoding, which would reject a zero block for its checksum. The archive ends at
  // two zero blocks, or at one with nothing after it.
  if (tar::isZeroBlock(block)) {
    const Result<bool> second = readExactly(block);
    if (!second) return fail(second.error());
    if (!*second || tar::isZeroBlock(block)) return std::nullopt;
    return fail("invalid tar header: a zero block followed by data");
  }
  const Result<tar::HeaderBlock> header = tar::decodeHeaderBlock(block);
  if (!header) return fail(header.error());
  return *header;
}

// Returns true when the header only described the next entry and has been consumed.
Result<bool> TarReader::foldPrefix(const tar::HeaderBlock& header, Prefix& prefix) {
  switch (header.typeflag) {
    case tar::kTypePaxHeader: {
      const Result<std::string> records = readSpecialData(header.size);
      if (!records) return fail(records.error());
      if (Status s = tar::parsePaxRecords(*records, prefix.pax); !s) return fail(s.error());
      return true;
    }
    case tar::kTypeGnuLongName:
    case tar::kTypeGnuLongLink: {
      const Result<std::string> data = readSpecialData(header.size);
      if (!data) return fail(data.error());
      // A long link target is read to get past it, then dropped. A name ends at its first zero
      // byte, or runs whole without one.
      if (header.typeflag == tar::kTypeGnuLongName) prefix.longName = data->substr(0, data->find('\0'));
      return true;
    }
    default:
      return false;
  }
}

Result<TarEntry> TarReader::beginEntry(const tar::HeaderBlock& header, const Prefix& prefix) {
  TarEntry entry;
  // A pax path wins over a GNU long name, and either wins over the header's own name.
  entry.name = prefix.pax.path ? *prefix.pax.path : prefix.longName ? *prefix.longName : header.name;
  const std::int64_t size = prefix.pax.size ? *prefix.pax.size : header.size;
  // The old zero type flag also marked directories, told apart by a trailing slash, so the test
  // needs the final name.
  entry.regular = header.typeflag == tar::kTypeRegular ||
                  (header.typeflag == tar::kTypeRegularLegacy && !entry.name.ends_with('/'));
  if (header.sparseContinues) {
    if (Status s = skipSparseExtensions(); !s) return fail(s.error());
  }
  // A global pax header is an entry of its own, skipped like any other.
  remaining_ = headerOnly(header.typeflag) ? 0 : static_cast<std::uint64_t>(size);
  // Derived from the size after overrides: 1000 bytes of data leave 24 of padding.
  padding_ = tar::paddingFor(remaining_);
  entry.size = remaining_;
  return entry;
}

Result<std::size_t> TarReader::read(std::span<std::uint8_t> into) {
  if (remaining_ == 0 || into.empty()) return 0;
  // The cap keeps a large buffer from taking in the padding and the next header.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, into.size()));
  const Result<std::size_t> got = in_.read(into.first(want));
  if (!got) return fail(got.error());
  // At least one byte was asked for, so zero here means that the stream ended inside the entry.
  if (*got == 0) return fail(kTruncated);
  remaining_ -= *got;
  position_ += *got;
  return *got;
}

}  // namespace kelvane::backup
