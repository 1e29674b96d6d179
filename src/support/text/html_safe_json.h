#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// JSON text with <, >, & and the separators U+2028 and U+2029 written as
// \u escapes, so that it can be embedded in HTML or script safely. Outside
// strings valid JSON holds none of them, so the whole text is rewritten.
std::string htmlSafeJson(std::string_view json);

}  // namespace kelvane
