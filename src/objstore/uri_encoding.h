#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::objstore {

// RFC 3986 percent-encoding as request signing wants it: letters, digits and
// "-._~" stay, every other byte becomes %XX in upper-case hexadecimal; "/"
// stays only with `keepSlash` (a key in a path keeps its slashes, a value in
// a query does not).
std::string uriEncode(std::string_view text, bool keepSlash);

// A request's query, as name and value; a name without a value ("uploads")
// has an empty one.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// The query in canonical form: each name and value encoded with "/" as %2F,
// sorted by encoded name and then value, "name=value" joined with "&" (and
// "name=" for an empty value). The signer signs the query as the URL writes
// it, so the URL carries exactly this text.
std::string canonicalQuery(const QueryParameters& parameters);

}  // namespace kelvane::objstore
