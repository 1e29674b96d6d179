#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.h"

// The tar header codec shared by the archive writer and reader: how one
// member's header blocks are laid out, and how a header block is read back.
namespace kelvane::backup::tar {

inline constexpr std::size_t kBlockSize = 512;
using Block = std::array<std::uint8_t, kBlockSize>;

// Zero bytes that bring `size` bytes of data up to a block boundary.
inline std::size_t paddingFor(std::uint64_t size) {
  return static_cast<std::size_t>((kBlockSize - size % kBlockSize) % kBlockSize);
}

// Sizes from here on do not fit the eleven octal digits of a USTAR header.
inline constexpr std::uint64_t kMaxUstarSize = 077777777777ULL;  // 8 GiB - 1

// Seconds since 1970 rounded to the nearest second, halves upward: the
// modification time a header records.
std::int64_t nearestSecond(std::chrono::system_clock::time_point time);

// The blocks that precede a regular file's data: a USTAR header, preceded by a
// pax entry when the path is not ASCII, too long to split, or the size too
// large for the header. Fails only when `mtime` does not fit the header.
Result<std::string> encodeMemberHeader(std::string_view path, std::uint64_t size, std::int64_t mtime);

// Type flags the reader acts on; every other value is skipped.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeRegularLegacy = '\0';
inline constexpr char kTypePaxHeader = 'x';
inline constexpr char kTypeGnuLongName = 'L';
inline constexpr char kTypeGnuLongLink = 'K';
inline constexpr char kTypeGnuSparse = 'S';

// One header block as stored, before pax or GNU long names are applied.
struct HeaderBlock {
  char typeflag = 0;
  std::string name;  // the USTAR prefix already joined in front
  std::int64_t size = 0;
  bool sparseContinues = false;  // old GNU sparse: extension blocks follow
};

bool isZeroBlock(const Block& block);
// Checks the checksum and decodes the fields the reader needs.
Result<HeaderBlock> decodeHeaderBlock(const Block& block);
// Whether an old GNU sparse extension block announces yet another one.
bool sparseExtensionContinues(const Block& block);

// What a per-entry pax header overrides in the entry that follows it.
struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
};
// Parses the records of a pax extended header, later records winning.
Status parsePaxRecords(std::string_view data, PaxOverrides& into);

}  // namespace kelvane::backup::tar
