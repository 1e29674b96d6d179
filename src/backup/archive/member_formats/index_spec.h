#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mongo/handles.h"
#include "support/error/error.h"

namespace kelvane::backup {

// One archived index specification made ready to send.
struct IndexSpec {
  mongo::BsonPtr spec;  // every field but "v" and "ns", in archive order
  std::string name;     // empty unless "name" is a string
  bool unique = false;  // only a boolean "unique" makes it true
  bool create = false;  // false for "_id_" and for a specification without "key"
};

// The specifications of an index member: a JSON array whose elements are
// MongoDB Extended JSON (relaxed or canonical), in the array's order. Invalid
// UTF-8 is read leniently, as the dump's peers write it.
Result<std::vector<IndexSpec>> indexSpecsFrom(std::string_view member);

}  // namespace kelvane::backup
