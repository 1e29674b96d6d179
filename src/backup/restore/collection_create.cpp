/*
 * Creates a collection in the restore's target and checks that the server kept the options it was
 * given. createCollection creates first, then reads the collection's listing back and compares
 * option names, not values. An error at creation with options given, and an option missing from
 * the listing, both come back as kErrOptionRefused.
 */
#include "backup/restore/collection_create.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "mongo/collection_names.h"

namespace kelvane::backup {

const Sentinel kErrOptionRefused{"the target refused an option"};

std::vector<std::string> optionNames(const bson_t& options) {
  std::vector<std::string> names;
  bson_iter_t field;
  if (!bson_iter_init(&field, &options)) return names;
  while (bson_iter_next(&field)) names.emplace_back(bson_iter_key(&field), bson_iter_key_len(&field));
  return names;
}

// Searches the server's error text for an option's name as a plain substring. With options "max"
// and "maxSize", a message about "maxSize" holds both, and the longer is tried first. When none
// occurs, createAlone names all the options instead.
std::optional<std::string> optionNamedIn(std::string_view message, const std::vector<std::string>& options) {
  // The longest first, so that an option whose name holds a shorter one's is
  // found as itself.
  std::vector<std::string> candidates = options;
  std::ranges::sort(candidates, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& option : candidates) {
    if (message.find(option) != std::string_view::npos) return option;
  }
  return std::nullopt;
}

// Looks in the "options" subdocument of a collection's listing entry. When that is absent or no
// document, `kept` stays empty and every wanted name counts as missing; the result follows the
// order of `wanted`.
std::vector<std::string> optionsMissingFrom(const bson_t& listed, const std::vector<std::string>& wanted) {
  bson_iter_t options;
  std::vector<std::string> kept;
  if (bson_iter_init_find(&options, &listed, "options") && BSON_ITER_HOLDS_DOCUMENT(&options)) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&options, &length, &data);
    bson_t document;
    if (bson_init_static(&document, data, length)) kept = optionNames(document);
  }
  std::vector<std::string> missing;
  for (const std::string& option : wanted) {
    if (std::ranges::find(kept, option) == kept.end()) missing.push_back(option);
  }
  return missing;
}

Status createAlone(const RestoreOptions& options, std::string_view name, const bson_t* createOptions) {
  const mongo::Document none;
  // A null pointer means no options: the empty document leaves `wanted` empty, which the failure
  // path below relies on.
  if (createOptions == nullptr) createOptions = none.get();
  const std::vector<std::string> wanted = optionNames(*createOptions);
  const std::string nameText(name);
  const mongo::DatabasePtr database(mongoc_client_get_database(options.client, options.database.c_str()));
  bson_error_t error{};
  const mongo::CollectionPtr created(
      mongoc_database_create_collection(database.get(), nameText.c_str(), createOptions, &error));
  if (created) return {};
  // Without options the failure cannot be about one, so it stays the server's own error; callers
  // see kErrOptionRefused only when options were passed.
  if (wanted.empty()) return fail(mongo::toError(error).context(fmt::format("create {}", name)));
  if (const std::optional<std::string> option = optionNamedIn(error.message, wanted)) {
    return fail(Error(kErrOptionRefused).detail(fmt::format("{} of {}: {}", *option, name, error.message)));
  }
  return fail(Error(kErrOptionRefused)
                  .detail(fmt::format("one of {} of {}: {}", fmt::join(wanted, ", "), name, error.message)));
}

Status checkOptionsKept(const RestoreOptions& options, std::string_view name, const bson_t* createOptions) {
  if (createOptions == nullptr) return {};
  const std::vector<std::string> wanted = optionNames(*createOptions);
  if (wanted.empty()) return {};
  const mongo::DatabasePtr database(mongoc_client_get_database(options.client, options.database.c_str()));
  const Result<std::optional<mongo::BsonPtr>> listed = mongo::listCollection(database.get(), name);
  if (!listed) return fail(listed.error().context(fmt::format("check the options of {}", name)));
  if (!*listed) return fail(fmt::format("check the options of {}: it is not listed after its creation", name));
  // The stars go through the Result, the optional and the BsonPtr; the first two were tested just
  // above.
  const std::vector<std::string> missing = optionsMissingFrom(***listed, wanted);
  if (!missing.empty()) {
    return fail(
        Error(kErrOptionRefused).detail(fmt::format("{} of {}: created without it", fmt::join(missing, ", "), name)));
  }
  return {};
}

Status createCollection(const RestoreOptions& options, std::string_view name, const bson_t* createOptions) {
  // The check needs the collection to exist, so it runs only after a successful creation. When it
  // fails, the new collection is still in the target, as nothing here drops it.
  if (Status created = createAlone(options, name, createOptions); !created) return created;
  return checkOptionsKept(options, name, createOptions);
}

}  // namespace kelvane::backup
