#pragma once

#include <mongoc/mongoc.h>

#include <string_view>

#include "backup/restore.h"
#include "support/error/error.h"

namespace kelvane::backup {

// Recreates the collection's archived indexes, one createIndexes each; returns
// how many were created. A unique index that cannot be built ends the restore.
Result<int> replayIndexes(mongoc_collection_t* collection, std::string_view name, const RestoreOptions& options);

// The same for an index member already in hand.
Result<int> replayIndexMember(mongoc_collection_t* collection, std::string_view name, std::string_view member,
                              const RestoreOptions& options);

}  // namespace kelvane::backup
