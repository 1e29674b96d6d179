#pragma once

#include <string>
#include <string_view>

#include "mongo/handles.h"
#include "support/error.h"

namespace kelvane::backup {

// One archived index specification made ready to send.
struct IndexSpec {
  mongo::BsonPtr spec;  // every field but "v" and "ns", in archive order
  std::string name;     // empty unless "name" is a string
  bool unique = false;  // only a boolean "unique" makes it true
  bool create = false;  // false for "_id_" and for a specification without "key"
};

// One element of an index member, in MongoDB Extended JSON (relaxed or
// canonical).
Result<IndexSpec> indexSpecFrom(std::string_view json);

}  // namespace kelvane::backup
