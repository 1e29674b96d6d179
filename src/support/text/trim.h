#pragma once

#include <string_view>

namespace kelvane {

// True for the characters Unicode counts as white space: the ASCII blanks and
// line breaks, NEL, no-break space and the separators of category Z.
bool isUnicodeSpace(char32_t rune);

// `text` without its leading and trailing white space. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
std::string_view trimSpace(std::string_view text);

}  // namespace kelvane
