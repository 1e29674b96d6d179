#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>

#include "support/error/error.h"

namespace kelvane::mongo {

// MongoDB's limit, which a reply without maxBsonObjectSize is taken to mean.
inline constexpr std::int64_t kDefaultMaxBsonObjectSize = 16 << 20;

// The largest document the server the client writes to takes: the
// maxBsonObjectSize of the hello reply the driver keeps for it, selecting
// that server first if it has none yet.
Result<std::int64_t> maxBsonObjectSize(mongoc_client_t* client);
// The same, read from a hello reply.
Result<std::int64_t> maxBsonObjectSize(const bson_t& hello);

}  // namespace kelvane::mongo
