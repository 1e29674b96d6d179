/*
 * Decodes the text rune by rune, remembering where the first kept character starts and the last
 * one ends; the result is a view into the caller's buffer, so no characters are copied.
 */
#include "support/text/trim.h"

#include <cstddef>

#include "support/text/utf8.h"

namespace kelvane {

bool isUnicodeSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  // One forward pass: UTF-8 cannot be decoded reliably from the back.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = utf8::decodeFront(text.substr(at));
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !isUnicodeSpace(decoded->rune)) {
      // While begin equals the size, nothing has been kept. For " a b " begin settles at 1 and end
      // at 4, and the inner blank stays.
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace kelvane
