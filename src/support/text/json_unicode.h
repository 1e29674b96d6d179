#pragma once

#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane {

// Rewrites JSON text so that a strict parser reads the strings a lenient one
// would: every byte that is not valid UTF-8 becomes U+FFFD, and so does every
// \u escape of a lone surrogate. Nothing else changes, so text that was not
// JSON stays not JSON.
std::string replaceInvalidUnicode(std::string_view json);

// The text a strict parser should read for JSON that a lenient decoder would
// accept: invalid Unicode replaced as above. A raw zero byte is refused, since
// the parser would take it for the end of the text and leave what follows
// unread, and JSON has no place for one anywhere.
Result<std::string> lenientJsonText(std::string_view json);

}  // namespace kelvane
