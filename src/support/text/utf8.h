#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvane::utf8 {

// One decoded code point and the number of bytes it took. `std::nullopt` means
// the byte at the front does not start a valid UTF-8 sequence (overlong forms
// and surrogates included); such a byte counts as one.
struct Decoded {
  char32_t rune;
  std::size_t length;
};
std::optional<Decoded> decodeFront(std::string_view bytes);

// The number of characters a terminal shows for `text`: code points, with each
// invalid byte counted as one.
std::size_t characterCount(std::string_view text);

}  // namespace kelvane::utf8
