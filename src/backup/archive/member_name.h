#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::backup {

// The name under which the reader files a tar entry: the stored name cleaned
// as a "/"-separated path below a root, so that "/etc/x" is "etc/x",
// "../../x" is "x" and "./a//b" is "a/b". A name that cleans to the root
// itself ("", ".", "/", "a/..") names no member and fails as
// "archive member %q escapes the extraction directory".
Result<std::string> memberName(std::string_view stored);

}  // namespace kelvane::backup
