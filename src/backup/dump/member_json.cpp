/*
 * Converts through libbson, whose returned string stays owned by a handle while the escaping step
 * reads it by its explicit length.
 */
#include "backup/dump/member_json.h"

#include <string_view>

#include "mongo/handles.h"
#include "support/text/html_safe_json.h"

namespace kelvane::backup {

std::optional<std::string> memberJson(const bson_t& document) {
  std::size_t length = 0;
  const mongo::StringPtr json(bson_as_relaxed_extended_json(&document, &length));
  if (!json) return std::nullopt;
  return htmlSafeJson(std::string_view(json.get(), length));
}

}  // namespace kelvane::backup
