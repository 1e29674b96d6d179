#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "support/error/error.h"

namespace kelvane::backup {

// What the dump makes of one listCollections entry.
struct ListedCollection {
  enum class Kind {
    Collection,   // its documents, indexes and options are archived
    View,         // only its definition is archived
    ServerOwned,  // system.*: the server's bookkeeping, never archived
    Unsupported,  // a type this program cannot archive
  };
  std::string name;
  Kind kind = Kind::Collection;
  std::string type;     // as listed ("collection" when the server names none)
  std::string options;  // the options document as relaxed Extended JSON; empty when it has none
};

// Reads one entry of a listCollections reply. A time-series collection is
// archived through the collection itself, its measurements and its options,
// so that a restore recreates it as time-series.
Result<ListedCollection> classifyListing(const bson_t& entry);

// The options document as the options member holds it: the client library's
// relaxed Extended JSON with the HTML-sensitive characters escaped, or nothing
// for an empty document.
Result<std::string> optionsJson(const bson_t& options);

}  // namespace kelvane::backup
