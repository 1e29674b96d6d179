#pragma once

#include <mongoc/mongoc.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive/member_formats/index_spec.h"
#include "backup/restore/restore_options.h"
#include "support/error/error.h"

namespace kelvane::backup {

// The indexes a replay built, and the names of those it could not.
struct ReplayedIndexes {
  int built = 0;
  std::vector<std::string> notBuilt{};
};

// Recreates the collection's archived indexes, one createIndexes each. A
// unique index that cannot be built ends the restore; any other is warned of
// and named in the result.
Result<ReplayedIndexes> replayIndexes(mongoc_collection_t* collection, std::string_view name,
                                      const RestoreOptions& options);

// The same for specifications in hand.
Result<ReplayedIndexes> replayIndexSpecs(mongoc_collection_t* collection, std::string_view name,
                                         std::span<const IndexSpec> indexes, const RestoreOptions& options);

}  // namespace kelvane::backup
