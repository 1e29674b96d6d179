#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The parts of a URI in the generic syntax of RFC 3986, with the authority
// widened to a comma-separated host list as MongoDB connection strings use
// it. Bytes beyond ASCII are accepted where RFC 3987 allows them.
struct Uri {
  std::string scheme;
  std::optional<std::string> userinfo;  // as written, still percent-encoded
  std::vector<std::string> hosts;       // "host" or "host:port", as written
  std::string path;                     // percent-decoded
  std::optional<std::string> query;     // as written
  std::optional<std::string> fragment;  // as written
};

// Nothing when `text` is not a URI with a scheme.
std::optional<Uri> parseUri(std::string_view text);

// Decodes "%HH" escapes; nothing for a malformed one. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace kelvane
