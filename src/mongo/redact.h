#pragma once

#include <string>
#include <string_view>

namespace kelvane::mongo {

// `text` with every password the connection string `uri` carries replaced by
// "xxxxx", in the form written and percent-decoded, so that the library's
// errors can be shown: some of them quote the password they refuse.
std::string redactUriSecrets(std::string_view text, std::string_view uri);

}  // namespace kelvane::mongo
