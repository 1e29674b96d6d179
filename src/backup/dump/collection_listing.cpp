/*
 * Turns one listCollections entry into what the dump plans with. classifyListing walks the fields
 * once, passes any options document through optionsJson, and picks the kind only after the walk,
 * so field order does not affect it.
 */
#include "backup/dump/collection_listing.h"

#include <fmt/format.h>

#include <string_view>

#include "backup/dump/member_json.h"
#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// The view borrows the entry's bytes. Its length comes from the BSON, so a name holding a zero
// byte stays whole for the plan's name check to refuse.
std::string_view utf8Of(const bson_iter_t& field) {
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&field, &length);
  return {text, length};
}

}  // namespace

Result<std::string> optionsJson(const bson_t& options) {
  // An empty string, not "{}", makes the dump write no options member.
  if (bson_empty(&options)) return std::string();
  std::optional<std::string> json = memberJson(options);
  if (!json) return fail("the options are not valid UTF-8");
  return *std::move(json);
}

Result<ListedCollection> classifyListing(const bson_t& entry) {
  ListedCollection listed;
  listed.type = "collection";  // servers before 3.4 list no type
  bool named = false;
  bson_iter_t field;
  if (!bson_iter_init(&field, &entry)) return fail("list collections: an entry is not a BSON document");
  while (bson_iter_next(&field)) {
    const std::string_view key = bson_iter_key(&field);
    if (key == "name" && BSON_ITER_HOLDS_UTF8(&field)) {
      listed.name = utf8Of(field);
      named = true;
    } else if (key == "type" && BSON_ITER_HOLDS_UTF8(&field)) {
      listed.type = utf8Of(field);
    } else if (key == "options" && BSON_ITER_HOLDS_DOCUMENT(&field)) {
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&field, &length, &data);
      bson_t options;
      // Borrows the entry's bytes without copying, so no return path needs a bson_destroy.
      if (!bson_init_static(&options, data, length)) return fail("list collections: malformed options");
      Result<std::string> json = optionsJson(options);
      if (!json) return fail(json.error().context(fmt::format("list collections: {}", listed.name)));
      listed.options = *std::move(json);
    }
  }
  if (!named) return fail("list collections: an entry has no name");
  // Tested before the type: system.views, listed as a plain collection, is skipped too.
  if (listed.name.starts_with("system.")) {
    listed.kind = ListedCollection::Kind::ServerOwned;
  } else if (listed.type == "collection" || listed.type == "timeseries") {
    listed.kind = ListedCollection::Kind::Collection;
  } else if (listed.type == "view") {
    listed.kind = ListedCollection::Kind::View;
  } else {
    // Not an error yet, since the plan refuses it only when it is not excluded.
    listed.kind = ListedCollection::Kind::Unsupported;
  }
  return listed;
}

}  // namespace kelvane::backup
