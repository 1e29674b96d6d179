/*
 * Lays out and reads back the 512-byte header blocks of a tar stream. Encoding starts from a
 * zeroed block, fills its fields by offset and sums the block last; a path or size the fields
 * cannot hold goes into a pax entry placed in front. Decoding verifies the sum before it uses
 * another field, then joins prefix and name and parses the size. Pax records are parsed
 * separately, and the caller applies what they override. No state is kept between calls, so the
 * order of blocks is the caller's to track.
 */
#include "backup/archive/tar/tar_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace kelvane::backup::tar {
namespace {

// Field offsets and lengths of a USTAR header block.
constexpr std::size_t kNameOffset = 0, kNameLength = 100;
constexpr std::size_t kModeOffset = 100, kUidOffset = 108, kGidOffset = 116, kIdLength = 8;
constexpr std::size_t kSizeOffset = 124, kMtimeOffset = 136, kNumberLength = 12;
constexpr std::size_t kChecksumOffset = 148, kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kMagicOffset = 257, kVersionOffset = 263;
constexpr std::size_t kDevMajorOffset = 329, kDevMinorOffset = 337;
constexpr std::size_t kPrefixOffset = 345, kPrefixLength = 155;
// star keeps access and change times in the prefix field's tail.
constexpr std::size_t kStarPrefixLength = 131, kStarTrailerOffset = 508;
// Old GNU sparse headers flag further map blocks here.
constexpr std::size_t kGnuSparseExtendedOffset = 482, kSparseExtensionExtendedOffset = 504;

// The explicit lengths keep the zero bytes, which a string_view made from the bare literal would
// stop at.
constexpr std::string_view kMagicUstar{"ustar\0", 6};
constexpr std::string_view kVersionUstar{"00", 2};
constexpr std::string_view kMagicGnu{"ustar ", 6};
constexpr std::string_view kVersionGnu{" \0", 2};
constexpr std::string_view kTrailerStar{"tar\0", 4};

constexpr std::uint32_t kMemberMode = 0600;

// Longer text is cut, and shorter text leaves the rest of the field as it was, so callers start
// from a zeroed block. Text that fills the field gets no terminating zero, which fieldText allows
// for.
void putText(Block& block, std::size_t offset, std::size_t length, std::string_view text) {
  std::memcpy(block.data() + offset, text.data(), std::min(length, text.size()));
}

// `length - 1` octal digits with leading zeros and a terminating zero byte;
// false when the value needs more digits.
bool putOctal(Block& block, std::size_t offset, std::size_t length, std::uint64_t value) {
  const std::size_t digits = length - 1;
  // Eight bytes hold seven digits, up to 2097151; twelve hold eleven, up to 8589934591. The test
  // on 22 keeps the shift below 64, where it would be undefined. On false the block is untouched.
  if (digits < 22 && value >> (3 * digits) != 0) return false;
  // The lowest three bits go last in the field: 0600 in eight bytes becomes 0000600 and a zero
  // byte.
  for (std::size_t i = digits; i > 0; --i) {
    block[offset + i - 1] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  block[offset + digits] = 0;
  return true;
}

void putMagic(Block& block) {
  putText(block, kMagicOffset, kMagicUstar.size(), kMagicUstar);
  putText(block, kVersionOffset, kVersionUstar.size(), kVersionUstar);
}

// The sum of the block's bytes, read as `Byte`, with the checksum field
// counted as spaces. Writers sum unsigned bytes; historic ones summed signed
// chars, so readers accept either sum.
template <typename Byte>
std::int64_t headerSum(const Block& block) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    // The field adds 8 * 32 = 256 whatever it holds. A byte 0xe9 adds 233 when unsigned and -23
    // when signed, which is where the two sums part.
    sum += inField ? ' ' : static_cast<Byte>(block[i]);
  }
  return sum;
}

void putChecksum(Block& block) {
  // Six digits, a zero byte and a blank fill the field. The largest sum, 504 * 255 + 256 = 128776,
  // is below the 262144 that six digits can count, so putOctal cannot refuse it.
  putOctal(block, kChecksumOffset, kChecksumLength - 1, headerSum<std::uint8_t>(block));
  block[kChecksumOffset + kChecksumLength - 1] = ' ';
}

void append(std::string& out, const Block& block) {
  out.append(reinterpret_cast<const char*>(block.data()), block.size());
}

// ASCII here excludes the zero byte, which no header field can carry.
bool isAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; });
}

// Drops the other bytes instead of replacing them, so different paths can give the same result. It
// serves only for fallback names; the exact path travels in a pax record.
std::string toAscii(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != 0 && static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

// Both views point into the path that was split, which must outlive them. The slash between them
// is in neither.
struct UstarName {
  std::string_view prefix;
  std::string_view name;
};

// A long ASCII path split at the last "/" among its first 156 bytes, when both
// parts fit their fields.
std::optional<UstarName> splitUstarPath(std::string_view path) {
  if (path.size() <= kNameLength || !isAscii(path)) return std::nullopt;
  // One byte more than the prefix holds, because the slash is not stored: a slash at index 155
  // leaves a prefix of 155 bytes. The last slash in reach gives the shortest name.
  const std::string_view head = path.substr(0, kPrefixLength + 1);
  const std::size_t slash = head.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::size_t nameLength = path.size() - slash - 1;
  // A slash at index 0 would leave an empty prefix, and decoding adds no slash for one, so the
  // leading "/" would be lost. A 120-byte path split at index 30 gives 30 bytes of prefix and 89
  // of name.
  if (slash == 0 || slash > kPrefixLength || nameLength == 0 || nameLength > kNameLength) return std::nullopt;
  return UstarName{path.substr(0, slash), path.substr(slash + 1)};
}

// "<length> <key>=<value>\n", the length counting its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;  // blank, "=", line feed
  std::size_t length = body + std::to_string(body).size();
  // Counting the digits can itself add a digit. For "path" with a 92-byte value the body is 99,
  // the first guess 101, and its third digit makes the length 102.
  if (std::to_string(length).size() + body != length) length = body + std::to_string(length).size();
  return fmt::format("{} {}={}\n", length, key, value);
}

// collections/café.bson -> collections/PaxHeaders.0/caf.bson
std::string paxEntryName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::string name = toAscii(fmt::format("{}PaxHeaders.0/{}", path.substr(0, baseStart), path.substr(baseStart)));
  if (name.size() > kNameLength) name.resize(kNameLength);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

void appendPaxEntry(std::string& out, std::string_view path, std::string_view records) {
  Block block{};
  putText(block, kNameOffset, kNameLength, paxEntryName(path));
  putOctal(block, kModeOffset, kIdLength, 0);
  putOctal(block, kUidOffset, kIdLength, 0);
  putOctal(block, kGidOffset, kIdLength, 0);
  // The size is that of the records, not of the member they describe. A 19-byte record is followed
  // by 493 zero bytes, so the next header starts on a block boundary.
  putOctal(block, kSizeOffset, kNumberLength, records.size());
  putOctal(block, kMtimeOffset, kNumberLength, 0);
  block[kTypeOffset] = kTypePaxHeader;
  putMagic(block);
  putChecksum(block);
  append(out, block);
  out += records;
  out.append(paddingFor(records.size()), '\0');
}

// The view ends at the first zero byte or at the field's end, and is valid only as long as the
// block.
std::string_view fieldText(const Block& block, std::size_t offset, std::size_t length) {
  const auto* start = reinterpret_cast<const char*>(block.data() + offset);
  return {start, static_cast<std::size_t>(std::find(start, start + length, '\0') - start)};
}

bool fieldIs(const Block& block, std::size_t offset, std::string_view expected) {
  return std::memcmp(block.data() + offset, expected.data(), expected.size()) == 0;
}

Error invalidHeader(std::string_view why) { return Error(fmt::format("invalid tar header: {}", why)); }

// Octal digits padded with blanks or zero bytes, or GNU's base-256 form when
// the first byte has its top bit set.
std::optional<std::int64_t> parseNumber(const Block& block, std::size_t offset, std::size_t length) {
  const std::uint8_t* field = block.data() + offset;
  if (field[0] & 0x80) {
    // The next bit is the sign. Negative numbers are inverted on the way in and back at the end,
    // so twelve 0xff bytes accumulate 0 and return -1.
    const bool negative = field[0] & 0x40;
    const std::uint8_t invert = negative ? 0xff : 0x00;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
      std::uint8_t byte = field[i] ^ invert;
      if (i == 0) byte &= 0x7f;
      // Another shift by eight would push set bits out of the top, so the number is refused
      // instead of wrapped.
      if (value >> 56 != 0) return std::nullopt;
      value = value << 8 | byte;
    }
    if (value >> 63 != 0) return std::nullopt;
    return negative ? ~static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  }
  std::string_view text(reinterpret_cast<const char*>(field), length);
  const std::size_t first = text.find_first_not_of(std::string_view(" \0", 2));
  // An empty field counts as zero, not as an error.
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(std::string_view(" \0", 2)) - first + 1);
  text = text.substr(0, text.find('\0'));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  // The whole text must be octal: "18" or "12 34" stops the parse early and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

bool checksumMatches(const Block& block) {
  const std::optional<std::int64_t> recorded = parseNumber(block, kChecksumOffset, kChecksumLength);
  // A checksum in base-256 form is refused even if its value would match.
  if (!recorded || block[kChecksumOffset] & 0x80) return false;
  return *recorded == headerSum<std::uint8_t>(block) || *recorded == headerSum<std::int8_t>(block);
}

// The whole text must be a number, but a minus sign is accepted, so callers check the range
// themselves.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t nearestSecond(std::chrono::system_clock::time_point time) {
  // Floor rounds down before 1970 too, so the remainder is never negative: -0.3 s gives -1 with
  // 0.7 left over, and rounds up to 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const bool roundUp = time - seconds >= std::chrono::milliseconds(500);
  return seconds.time_since_epoch().count() + (roundUp ? 1 : 0);
}

Result<std::string> encodeMemberHeader(std::string_view path, std::uint64_t size, std::int64_t mtime) {
  if (mtime < 0) return fail(fmt::format("modification time {} is before 1970", mtime));
  const bool fitsName = isAscii(path) && path.size() <= kNameLength;
  const std::optional<UstarName> split = fitsName ? std::nullopt : splitUstarPath(path);
  const bool sizeRecord = size > kMaxUstarSize;
  // A path that could be split still goes into a pax record when the size needs one, as the extra
  // entry is written anyway.
  const bool pathRecord = !fitsName && (!split || sizeRecord);

  std::string out;
  Block block{};
  if (pathRecord || sizeRecord) {
    std::string records;
    if (pathRecord) records += paxRecord("path", path);
    if (sizeRecord) records += paxRecord("size", std::to_string(size));
    appendPaxEntry(out, path, records);
    // The plain header keeps a name cut to ASCII and 100 bytes, for readers that ignore pax
    // entries.
    putText(block, kNameOffset, kNameLength, toAscii(path));
  } else if (split) {
    putText(block, kNameOffset, kNameLength, split->name);
    putText(block, kPrefixOffset, kPrefixLength, split->prefix);
  } else {
    putText(block, kNameOffset, kNameLength, path);
  }
  putOctal(block, kModeOffset, kIdLength, kMemberMode);
  putOctal(block, kUidOffset, kIdLength, 0);
  putOctal(block, kGidOffset, kIdLength, 0);
  // Zero stands in for a size that the pax record carries; any other size fits the eleven digits.
  putOctal(block, kSizeOffset, kNumberLength, sizeRecord ? 0 : size);
  if (!putOctal(block, kMtimeOffset, kNumberLength, static_cast<std::uint64_t>(mtime))) {
    return fail(fmt::format("modification time {} does not fit the header", mtime));
  }
  block[kTypeOffset] = kTypeRegular;
  putMagic(block);
  putOctal(block, kDevMajorOffset, kIdLength, 0);
  putOctal(block, kDevMinorOffset, kIdLength, 0);
  // This must stay the last change to the block, since the sum covers the fields above.
  putChecksum(block);
  append(out, block);
  return out;
}

bool isZeroBlock(const Block& block) {
  return std::ranges::all_of(block, [](std::uint8_t b) { return b == 0; });
}

Result<HeaderBlock> decodeHeaderBlock(const Block& block) {
  // A block of zeros fails here, its blank checksum reading as 0 against a sum of 256, so callers
  // test isZeroBlock first.
  if (!checksumMatches(block)) return fail(invalidHeader("checksum mismatch"));
  HeaderBlock header;
  header.typeflag = static_cast<char>(block[kTypeOffset]);
  header.name = fieldText(block, kNameOffset, kNameLength);

  const bool ustar = fieldIs(block, kMagicOffset, kMagicUstar);
  const bool gnu = fieldIs(block, kMagicOffset, kMagicGnu) && fieldIs(block, kVersionOffset, kVersionGnu);
  if (ustar) {
    const bool star = fieldIs(block, kStarTrailerOffset, kTrailerStar);
    // Only the ustar magic makes these bytes a prefix. Under star's trailer the field is cut at
    // 131 bytes, or the times behind it would end up in the name.
    const std::string_view prefix = fieldText(block, kPrefixOffset, star ? kStarPrefixLength : kPrefixLength);
    if (!prefix.empty()) header.name = fmt::format("{}/{}", prefix, header.name);
  }

  const std::optional<std::int64_t> size = parseNumber(block, kSizeOffset, kNumberLength);
  if (!size || *size < 0) return fail(invalidHeader("bad size field"));
  header.size = *size;
  // This byte lies inside the prefix field of a ustar header, so it is a flag only when both magic
  // and type say so.
  header.sparseContinues = gnu && header.typeflag == kTypeGnuSparse && block[kGnuSparseExtendedOffset] != 0;
  return header;
}

bool sparseExtensionContinues(const Block& block) { return block[kSparseExtensionExtendedOffset] != 0; }

Status parsePaxRecords(std::string_view data, PaxOverrides& into) {
  while (!data.empty()) {
    const std::size_t blank = data.find(' ');
    if (blank == std::string_view::npos) return fail(invalidHeader("pax record without a length"));
    const std::optional<std::int64_t> length = parseDecimal(data.substr(0, blank));
    // The length must reach past its own digits and the blank, which leaves record at least one
    // byte for back(), and must stay within the data. In "19 size=8589934592\n" the blank is at 2
    // and 16 bytes remain.
    if (!length || *length <= static_cast<std::int64_t>(blank) + 1 ||
        *length > static_cast<std::int64_t>(data.size())) {
      return fail(invalidHeader("bad pax record length"));
    }
    const std::string_view record = data.substr(blank + 1, static_cast<std::size_t>(*length) - blank - 1);
    data.remove_prefix(static_cast<std::size_t>(*length));
    if (record.back() != '\n') return fail(invalidHeader("pax record does not end in a line feed"));
    const std::string_view body = record.substr(0, record.size() - 1);
    // The first "=" ends the key, so a value may contain more of them. Keys other than path and
    // size are passed over.
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos || equals == 0) return fail(invalidHeader("malformed pax record"));
    const std::string_view key = body.substr(0, equals);
    const std::string_view value = body.substr(equals + 1);
    if (key.find('\0') != std::string_view::npos) return fail(invalidHeader("malformed pax record"));
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return fail(invalidHeader("pax path holds a zero byte"));
      into.path = std::string(value);
    } else if (key == "size") {
      const std::optional<std::int64_t> size = parseDecimal(value);
      if (!size || *size < 0) return fail(invalidHeader("bad pax size"));
      into.size = *size;
    }
  }
  return {};
}

}  // namespace kelvane::backup::tar
