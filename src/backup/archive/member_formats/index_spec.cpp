#include "backup/archive/member_formats/index_spec.h"

#include <fmt/format.h>

#include <cstdint>

#include "support/text/json_unicode.h"

namespace kelvane::backup {
namespace {

// Fields a server lists with a specification that createIndexes must not be
// sent back.
bool isListingOnly(std::string_view field) { return field == "v" || field == "ns"; }

IndexSpec indexSpecFrom(const bson_t* element) {
  IndexSpec index;
  index.spec.reset(bson_new());
  bool hasKey = false;
  bson_iter_t field;
  bson_iter_init(&field, element);
  while (bson_iter_next(&field)) {
    const std::string_view key(bson_iter_key(&field), bson_iter_key_len(&field));
    if (key == "name") {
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
    if (!isListingOnly(key)) bson_append_iter(index.spec.get(), key.data(), static_cast<int>(key.size()), &field);
  }
  index.create = hasKey && index.name != "_id_";
  return index;
}

// The JSON name of what an element holds instead of an object.
std::string_view jsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return "number";
    default:
      return "another value";
  }
}

// The member read in one pass. The library keeps every object's fields where
// the archive has them (a compound key's order is the index) and reads an
// array as a document keyed "0", "1", ...; so the text must start as an array,
// and hold nothing after it.
Result<mongo::BsonPtr> parseArray(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '[') return fail("expected a JSON array");
  const mongo::JsonReaderPtr reader(bson_json_data_reader_new(false, text.size()));
  bson_json_data_reader_ingest(reader.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  mongo::BsonPtr array(bson_new());
  bson_error_t error{};
  const int read = bson_json_reader_read(reader.get(), array.get(), &error);
  if (read < 0) return fail(mongo::toError(error));
  if (read == 0) return fail("expected a JSON array");
  mongo::Document after;
  if (bson_json_reader_read(reader.get(), after.get(), &error) != 0) return fail("unexpected text after the array");
  return array;
}

}  // namespace

Result<std::vector<IndexSpec>> indexSpecsFrom(std::string_view member) {
  const Result<std::string> text = lenientJsonText(member);
  if (!text) return fail(text.error());
  const Result<mongo::BsonPtr> array = parseArray(*text);
  if (!array) return fail(array.error());
  std::vector<IndexSpec> specs;
  bson_iter_t element;
  bson_iter_init(&element, array->get());
  while (bson_iter_next(&element)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&element)) {
      return fail(fmt::format("expected an index specification, found {}", jsonTypeName(bson_iter_type(&element))));
    }
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&element, &length, &data);
    bson_t document;
    if (!bson_init_static(&document, data, length)) return fail("expected an index specification");
    specs.push_back(indexSpecFrom(&document));
  }
  return specs;
}

}  // namespace kelvane::backup
