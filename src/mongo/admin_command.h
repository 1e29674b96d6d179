#pragma once

#include <mongoc/mongoc.h>

#include <string_view>

#include "mongo/handles.h"
#include "support/error/error.h"

namespace kelvane::mongo {

// Sends the command whose only field is `name`, set to 1, to the admin
// database under the client's own read preference (the connection string's,
// primary by default). `reply` receives the server's answer.
Status adminCommand(mongoc_client_t* client, std::string_view name, Document& reply);

}  // namespace kelvane::mongo
