#pragma once

#include <string_view>

#include "mongo/handles.h"
#include "support/error/error.h"

namespace kelvane::backup {

// An options member as the document `create` is given: one Extended JSON
// object (a zero byte refused, invalid UTF-8 replaced, as index members are),
// holding only options a collection or a view is created with. Anything else
// (`$db`, `lsid`, `writeConcern`, `create`, ...) would be read by the server
// as part of the command itself, so it is refused by name. Each option is
// there once, with a value of a kind the server takes for it (a document
// for collation, a flag for capped, a size of 0 or more), and no document
// in it repeats a key. An empty member is an empty document.
Result<mongo::BsonPtr> parseOptionsMember(std::string_view member);

}  // namespace kelvane::backup
