#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "support/error/error.h"

namespace kelvane::mongo {

// The `version` field of the server's buildInfo reply; empty when the reply
// has none.
Result<std::string> mongoServerVersion(mongoc_client_t* client);

}  // namespace kelvane::mongo
