#pragma once

#include <mongoc/mongoc.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive/member_formats/index_spec.h"
#include "mongo/handles.h"

namespace kelvane::backup {

// What differs between the options archived for `name` and those the server
// lists for it: each archived option must be there with the same value, where
// a document may hold more than was archived (the server's own defaults). One
// text per difference.
std::vector<std::string> optionDifferences(std::string_view name, const bson_t& archived, const bson_t& listed);

// What differs between the archived index specifications of `name` and the
// server's listIndexes: each archived index by name with every archived field
// equal (its key in order), and no index the archive does not hold.
std::vector<std::string> indexDifferences(std::string_view name, std::span<const IndexSpec> archived,
                                          const std::vector<mongo::BsonPtr>& listed);

}  // namespace kelvane::backup
