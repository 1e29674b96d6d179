#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>

namespace kelvane::backup {

// A document as the archive's JSON members hold it: the client library's
// relaxed Extended JSON, spaces and all, with only the HTML-sensitive
// characters escaped. Nothing when the document holds text that is not
// UTF-8, which Extended JSON cannot carry.
std::optional<std::string> memberJson(const bson_t& document);

}  // namespace kelvane::backup
