#pragma once

#include <bson/bson.h>

#include <string_view>
#include <vector>

#include "backup/diff.h"
#include "mongo/handles.h"

namespace kelvane::backup {

// What differs between the index specifications of `collection` in A and
// in B: an index by its name added or removed, and of one both hold, each
// field of its specification added, removed or changed, the key first.
std::vector<DefinitionChange> indexChanges(std::string_view collection, const std::vector<mongo::BsonPtr>& a,
                                           const std::vector<mongo::BsonPtr>& b);

// What differs between the options of `name` in A and in B (either null for
// none): each option added, removed or changed, in A's order, then those B
// alone holds.
std::vector<DefinitionChange> optionChanges(std::string_view name, bool view, const bson_t* a, const bson_t* b);

}  // namespace kelvane::backup
