#include "mongo/admin_command.h"

#include <string>

namespace kelvane::mongo {

Status adminCommand(mongoc_client_t* client, std::string_view name, Document& reply) {
  Document command;
  const std::string key(name);
  BSON_APPEND_INT32(command.get(), key.c_str(), 1);
  bson_error_t error{};
  // The library initialises the reply afresh on every way out.
  bson_destroy(reply.get());
  if (!mongoc_client_command_simple(client, "admin", command.get(), mongoc_client_get_read_prefs(client), reply.get(),
                                    &error)) {
    return fail(toError(error));
  }
  return {};
}

}  // namespace kelvane::mongo
