/*
 * Decodes UTF-8 strictly from the front of a view, and counts characters by repeating that,
 * stepping over one byte where decoding fails so that the loop still advances.
 */
#include "support/text/utf8.h"

namespace kelvane::utf8 {

std::optional<Decoded> decodeFront(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};

  std::size_t length = 0;
  char32_t rune = 0;
  char32_t smallest = 0;
  // The lead byte's high bits give the length, its low bits the top of the rune: for C3 A9, 3 << 6
  // | 0x29 is U+00E9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // The bytes C0 80 decode to 0, below the 0x80 that two bytes must reach, and are refused.
  if (rune < smallest || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return std::nullopt;
  return Decoded{rune, length};
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto decoded = decodeFront(text);
    text.remove_prefix(decoded ? decoded->length : 1);
    ++count;
  }
  return count;
}

}  // namespace kelvane::utf8
