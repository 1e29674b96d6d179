#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/handles.h"

namespace kelvane::backup {

enum class Change { kAdded, kRemoved, kChanged };

// An index or an option of a name both sides hold as the same kind (both a
// collection, or both a view), added, removed or changed.
struct DefinitionChange {
  std::string collection{};
  bool view = false;
  // The index's name (its key, for an index without one); empty for an
  // option of the collection or view itself.
  std::string index{};
  // What changed: an option, or a field of the index's specification
  // ("key", "unique"); empty when a whole index came or went.
  std::string field{};
  Change change = Change::kChanged;
  // The value on each side as compact JSON (relaxed Extended JSON); absent
  // where that side has none.
  std::optional<std::string> a{};
  std::optional<std::string> b{};
  // In words a person reads: "index email_1 on users: unique added".
  std::string text{};
};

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
