#include "mongo/collection_names.h"

#include "mongo/handles.h"

namespace kelvane::mongo {

Result<std::vector<std::string>> collectionNames(mongoc_database_t* database) {
  bson_error_t error{};
  const StringListPtr names(mongoc_database_get_collection_names_with_opts(database, nullptr, &error));
  if (!names) return fail(toError(error));
  std::vector<std::string> result;
  for (char** name = names.get(); *name != nullptr; ++name) result.emplace_back(*name);
  return result;
}

Result<std::vector<BsonPtr>> listCollections(mongoc_database_t* database, const bson_t* opts) {
  const CursorPtr cursor(mongoc_database_find_collections_with_opts(database, opts));
  std::vector<BsonPtr> entries;
  const bson_t* entry = nullptr;
  while (mongoc_cursor_next(cursor.get(), &entry)) entries.emplace_back(bson_copy(entry));
  bson_error_t error{};
  if (mongoc_cursor_error(cursor.get(), &error)) return fail(toError(error));
  return entries;
}

Result<std::optional<BsonPtr>> listCollection(mongoc_database_t* database, std::string_view name) {
  Document opts;
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "filter", &filter);
  BSON_APPEND_UTF8(&filter, "name", std::string(name).c_str());
  bson_append_document_end(opts.get(), &filter);
  Result<std::vector<BsonPtr>> entries = listCollections(database, opts.get());
  if (!entries) return fail(entries.error());
  if (entries->empty()) return std::optional<BsonPtr>();
  return std::optional<BsonPtr>(std::move(entries->back()));
}

Result<std::vector<std::string>> databaseNames(mongoc_client_t* client) {
  Document opts;
  BSON_APPEND_BOOL(opts.get(), "authorizedDatabases", true);
  bson_error_t error{};
  const StringListPtr names(mongoc_client_get_database_names_with_opts(client, opts.get(), &error));
  if (!names) return fail(toError(error));
  std::vector<std::string> result;
  for (char** name = names.get(); *name != nullptr; ++name) result.emplace_back(*name);
  return result;
}

}  // namespace kelvane::mongo
