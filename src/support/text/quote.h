#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The "%q" form of messages: `text` in double quotes, with backslash escapes for
// quotes, backslashes, control and other non-printing characters, and bytes that
// are not valid UTF-8. Printable characters, non-ASCII letters included, stay.
std::string quote(std::string_view text);

// `text` unquoted, with control characters and bytes that are not valid UTF-8
// written as the escapes quote uses: what it shows then stays on its own line
// and cannot steer the terminal. Everything else, backslashes included, stays.
std::string escapeControls(std::string_view text);

}  // namespace kelvane
