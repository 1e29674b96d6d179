/*
 * Runs buildInfo as an admin command and takes the version string out of its reply.
 */
#include "mongo/server_version.h"

#include "mongo/admin_command.h"
#include "mongo/handles.h"

namespace kelvane::mongo {

Result<std::string> mongoServerVersion(mongoc_client_t* client) {
  mongo::Document reply;
  const Status sent = mongo::adminCommand(client, "buildInfo", reply);
  if (!sent) return fail(sent.error().context("buildInfo"));
  bson_iter_t field;
  if (!bson_iter_init_find(&field, reply.get(), "version")) return std::string();
  if (!BSON_ITER_HOLDS_UTF8(&field)) return fail("buildInfo: the reply's version is not a string");
  std::uint32_t length = 0;
  const char* version = bson_iter_utf8(&field, &length);
  // The text still belongs to the reply, which is destroyed on return, so the result has to be a
  // copy.
  return std::string(version, length);
}

}  // namespace kelvane::mongo
