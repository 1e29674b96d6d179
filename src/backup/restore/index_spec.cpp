/*
 * Turns one index specification from JSON into the BSON that createIndexes takes, noting in the
 * same pass over its fields the few facts a replay decides by.
 */
#include "backup/restore/index_spec.h"

#include <cstdint>

namespace kelvane::backup {
namespace {

// Fields a server lists with a specification that createIndexes must not be
// sent back.
bool isListingOnly(std::string_view field) { return field == "v" || field == "ns"; }

}  // namespace

Result<IndexSpec> indexSpecFrom(std::string_view json) {
  bson_error_t error;
  const mongo::BsonPtr parsed(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                                 static_cast<ssize_t>(json.size()), &error));
  if (!parsed) return fail(mongo::toError(error));
  IndexSpec index;
  index.spec.reset(bson_new());
  bool hasKey = false;
  bson_iter_t field;
  bson_iter_init(&field, parsed.get());
  while (bson_iter_next(&field)) {
    const std::string_view key(bson_iter_key(&field), bson_iter_key_len(&field));
    if (key == "name") {
      // Cleared first so that a repeated "name" leaves only what the last one gives, which is
      // nothing when it is not a string.
      index.name.clear();
      if (BSON_ITER_HOLDS_UTF8(&field)) {
        std::uint32_t length = 0;
        const char* name = bson_iter_utf8(&field, &length);
        index.name.assign(name, length);
      }
    } else if (key == "unique" && BSON_ITER_HOLDS_BOOL(&field)) {
      index.unique = bson_iter_bool(&field);
    } else if (key == "key") {
      hasKey = true;
    }
    // Copying through the iterator keeps each value's BSON type and the field order;
    // {"v":2,"key":{"a":1},"name":"a_1"} becomes {"key":{"a":1},"name":"a_1"}.
    if (!isListingOnly(key)) bson_append_iter(index.spec.get(), key.data(), static_cast<int>(key.size()), &field);
  }
  // The server makes the _id_ index itself, and a specification without "key" names nothing to
  // index.
  index.create = hasKey && index.name != "_id_";
  return index;
}

}  // namespace kelvane::backup
