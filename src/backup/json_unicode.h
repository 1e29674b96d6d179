#pragma once

#include <string>
#include <string_view>

namespace kelvane::backup {

// Rewrites JSON text so that a strict parser reads the strings a lenient one
// would: every byte that is not valid UTF-8 becomes U+FFFD, and so does every
// \u escape of a lone surrogate. Nothing else changes, so text that was not
// JSON stays not JSON.
std::string replaceInvalidUnicode(std::string_view json);

}  // namespace kelvane::backup
