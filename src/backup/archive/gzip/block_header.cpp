/*
 * Builds the fixed-size header of a block-layout gzip member, finds its subfield again in an extra
 * field, and words the errors for a field that does not fit its member. Writer and finder share
 * the little-endian helpers and the subfield constants, so a change of layout must be made in
 * both.
 */
#include "backup/archive/gzip/block_header.h"

#include <fmt/format.h>

namespace kelvane::backup {
namespace {

constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::size_t kSubfieldHead = 4;  // id and length

template <typename T>
void putLittleEndian(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename T>
T getLittleEndian(const std::uint8_t* in) {
  T value = 0;
  // Widening to T before the shift matters: a 64-bit value shifts its last byte by 56, too far for
  // an int.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::array<std::uint8_t, kBlockHeaderSize> blockHeader(BlockField field) {
  // The same fixed bytes as the single stream's header but for the flag
  // that announces the extra field.
  std::array<std::uint8_t, kBlockHeaderSize> header{0x1f, 0x8b, 8, kFlagExtra, 0, 0, 0, 0, 0, 0xff};
  // Counts the subfield's head with its data: 4 + 12 = 16.
  putLittleEndian<std::uint16_t>(&header[10], kSubfieldHead + kBlockSubfieldData);
  header[12] = kBlockSubfieldId1;
  header[13] = kBlockSubfieldId2;
  putLittleEndian<std::uint16_t>(&header[14], kBlockSubfieldData);
  // The fields' types set the widths: four bytes at 16, then eight at 20, ending exactly at 28.
  putLittleEndian(&header[16], field.memberBytes);
  putLittleEndian(&header[20], field.offset);
  return header;
}

std::optional<BlockField> findBlockField(std::span<const std::uint8_t> extra) {
  // Other subfields may sit beside ours (RFC 1952 allows any number).
  while (extra.size() >= kSubfieldHead) {
    const std::size_t length = getLittleEndian<std::uint16_t>(&extra[2]);
    // The loop's condition keeps this subtraction from wrapping.
    if (length > extra.size() - kSubfieldHead) return std::nullopt;
    // A matching id with another length is passed over, which keeps the reads below in range.
    if (extra[0] == kBlockSubfieldId1 && extra[1] == kBlockSubfieldId2 && length == kBlockSubfieldData) {
      return BlockField{.memberBytes = getLittleEndian<std::uint32_t>(&extra[4]),
                        .offset = getLittleEndian<std::uint64_t>(&extra[8])};
    }
    // Moves on by at least four bytes, so empty subfields cannot stall the loop.
    extra = extra.subspan(kSubfieldHead + length);
  }
  return std::nullopt;
}

// The reader also gives this for a length too small to hold header and trailer.
Error memberRunsPast(std::uint64_t at, std::uint32_t memberBytes) {
  return Error(fmt::format("gzip member at byte {} runs past the {} bytes its header gives", at, memberBytes));
}

Error memberEndsBefore(std::uint64_t at, std::uint32_t memberBytes) {
  return Error(fmt::format("gzip member at byte {} ends before the {} bytes its header gives", at, memberBytes));
}

Error memberOutOfPlace(std::uint64_t at, std::uint64_t offset, std::uint64_t due) {
  return Error(
      fmt::format("gzip member at byte {} holds the data from byte {} on, where byte {} is due", at, offset, due));
}

Error memberTooLong(std::uint64_t at, std::uint32_t memberBytes, std::uint64_t limit) {
  return Error(fmt::format("gzip member at byte {} gives a length of {} bytes, past the {} bytes any member may take",
                           at, memberBytes, limit));
}

}  // namespace kelvane::backup
