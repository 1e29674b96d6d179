#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "support/error/error.h"

namespace kelvane::backup {

// What the header of a block-layout gzip member says about the member, in a
// subfield "KV" of its extra field: its whole length in the file, header and
// trailer included, so that a reader can cut the file into members without
// inflating any, and where its data begins in the uncompressed stream, so
// that a member lost, doubled or out of place is noticed.
struct BlockField {
  std::uint32_t memberBytes = 0;
  std::uint64_t offset = 0;
};

inline constexpr std::uint8_t kBlockSubfieldId1 = 'K';
inline constexpr std::uint8_t kBlockSubfieldId2 = 'V';
inline constexpr std::size_t kBlockSubfieldData = 12;
// The fixed ten bytes, the extra field's length, the subfield's id and
// length, and its data.
inline constexpr std::size_t kBlockHeaderSize = 10 + 2 + 4 + kBlockSubfieldData;
// The CRC-32 and the length that end every member.
inline constexpr std::size_t kGzipTrailerSize = 8;

std::array<std::uint8_t, kBlockHeaderSize> blockHeader(BlockField field);
// The field in a member's extra field (the bytes after its two length
// bytes); nothing when no "KV" subfield of the right length is there.
std::optional<BlockField> findBlockField(std::span<const std::uint8_t> extra);

// What a member whose field lies is refused with, the member named by where
// its header begins in the file: its data longer or shorter than the field
// says, or not where the members before it end.
Error memberRunsPast(std::uint64_t at, std::uint32_t memberBytes);
Error memberEndsBefore(std::uint64_t at, std::uint32_t memberBytes);
Error memberOutOfPlace(std::uint64_t at, std::uint64_t offset, std::uint64_t due);
// A field that gives the member more bytes than any member a reader takes.
Error memberTooLong(std::uint64_t at, std::uint32_t memberBytes, std::uint64_t limit);

}  // namespace kelvane::backup
