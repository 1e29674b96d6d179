/*
 * Asks the driver for a server that can take writes, then reads the size limit from the hello
 * reply stored with its description.
 */
#include "mongo/document_limit.h"

#include <memory>

#include "mongo/handles.h"

namespace kelvane::mongo {
namespace {

struct DescriptionDeleter {
  void operator()(mongoc_server_description_t* p) const { mongoc_server_description_destroy(p); }
};

}  // namespace

Result<std::int64_t> maxBsonObjectSize(mongoc_client_t* client) {
  bson_error_t error;
  const std::unique_ptr<mongoc_server_description_t, DescriptionDeleter> server(
      mongoc_client_select_server(client, true, nullptr, &error));
  if (!server) return fail(toError(error).context("select the server to write to"));
  return maxBsonObjectSize(*mongoc_server_description_hello_response(server.get()));
}

Result<std::int64_t> maxBsonObjectSize(const bson_t& hello) {
  bson_iter_t field;
  if (!bson_iter_init_find(&field, &hello, "maxBsonObjectSize")) return kDefaultMaxBsonObjectSize;
  // A field that is present must be a number above zero: 16777216 is returned as it stands, while
  // 0 or a string is an error and does not fall back to the default.
  if (!BSON_ITER_HOLDS_NUMBER(&field) || bson_iter_as_int64(&field) <= 0) {
    return fail("the server's hello reply gives no positive maxBsonObjectSize");
  }
  return bson_iter_as_int64(&field);
}

}  // namespace kelvane::mongo
