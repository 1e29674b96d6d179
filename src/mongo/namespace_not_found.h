#pragma once

#include <mongoc/mongoc.h>

namespace kelvane::mongo {

// True when the server refused a command because its collection does not
// exist: MongoDB's NamespaceNotFound, or the bare "ns not found" text that
// servers before 3.2 sent. Some servers (MongoDB 7.0, FerretDB) drop a
// missing collection without complaint and never send it.
bool isNamespaceNotFound(const bson_error_t& error);

}  // namespace kelvane::mongo
