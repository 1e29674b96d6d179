#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The "%q" form of messages: `text` in double quotes, with backslash escapes for
// quotes, backslashes, control and other non-printing characters, and bytes that
// are not valid UTF-8. Printable characters, non-ASCII letters included, stay.
std::string quote(std::string_view text);

}  // namespace kelvane
