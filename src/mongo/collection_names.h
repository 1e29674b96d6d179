#pragma once

#include <mongoc/mongoc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/handles.h"
#include "support/error/error.h"

namespace kelvane::mongo {

// Every collection name of `database` (listCollections, names only, empty
// filter), in the server's order; the error carries no context of its own.
Result<std::vector<std::string>> collectionNames(mongoc_database_t* database);

// Every entry of listCollections with its type and options, in the server's
// order; the error carries no context of its own.
// `opts` (a filter, say) go to the server as given; none lists everything.
Result<std::vector<BsonPtr>> listCollections(mongoc_database_t* database, const bson_t* opts = nullptr);

// The listCollections entry of the one collection or view `name`, nothing
// when the server does not list it; the error carries no context of its own.
Result<std::optional<BsonPtr>> listCollection(mongoc_database_t* database, std::string_view name);

// The databases the server lists to this user (listDatabases, names only,
// authorized databases), in the server's order.
Result<std::vector<std::string>> databaseNames(mongoc_client_t* client);

}  // namespace kelvane::mongo
