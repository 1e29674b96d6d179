#include "backup/dump/batch_size.h"

#include <algorithm>
#include <limits>

#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// MongoDB's first batch when a find names none.
constexpr std::int32_t kServerFirstBatch = 101;

}  // namespace

std::int32_t batchSizeFor(std::int64_t averageBytes) {
  if (averageBytes <= 0) return 0;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(kReplyBytes / averageBytes, 1, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t smallerBatch(std::int32_t batchSize) {
  if (batchSize == 1) return 0;
  return std::max((batchSize > 0 ? batchSize : kServerFirstBatch) / 4, 1);
}

std::int64_t averageDocumentBytes(mongoc_database_t* database, const std::string& name) {
  mongo::Document command;
  BSON_APPEND_UTF8(command.get(), "collStats", name.c_str());
  mongo::Document reply;
  bson_error_t error;
  // The library initialises the reply afresh on every way out.
  bson_destroy(reply.get());
  // A size is a help, not a need: a user without the collStats action still
  // backs up, at the server's own batch size.
  if (!mongoc_database_command_simple(database, command.get(), mongoc_database_get_read_prefs(database), reply.get(),
                                      &error)) {
    return 0;
  }
  bson_iter_t field;
  if (bson_iter_init_find(&field, reply.get(), "avgObjSize") && BSON_ITER_HOLDS_NUMBER(&field)) {
    return bson_iter_as_int64(&field);
  }
  return 0;
}

}  // namespace kelvane::backup
