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

}  // namespace kelvane::mongo
