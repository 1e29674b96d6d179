#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "support/error.h"

namespace kelvane::mongo {

// Every collection name of `database` (listCollections, names only, empty
// filter), in the server's order; the error carries no context of its own.
Result<std::vector<std::string>> collectionNames(mongoc_database_t* database);

}  // namespace kelvane::mongo
