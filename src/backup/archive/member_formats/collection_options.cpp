#include "backup/archive/member_formats/collection_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "support/text/json_unicode.h"
#include "support/text/quote.h"

namespace kelvane::backup {
namespace {

// The options listCollections reports for a collection or a view, which are
// the options `create` takes for them; recordPreImages and autoIndexId are
// older servers' (5.0, and before 4.0), kept so that their archives restore.
constexpr std::array<std::string_view, 18> kCreateOptions = {
    "capped",
    "size",
    "max",
    "validator",
    "validationLevel",
    "validationAction",
    "collation",
    "clusteredIndex",
    "timeseries",
    "expireAfterSeconds",
    "changeStreamPreAndPostImages",
    "storageEngine",
    "indexOptionDefaults",
    "viewOn",
    "pipeline",
    "encryptedFields",
    "autoIndexId",
    "recordPreImages",
};

Status onlyCreateOptions(const bson_t& options) {
  bson_iter_t field;
  if (!bson_iter_init(&field, &options)) return fail("the options are not a BSON document");
  while (bson_iter_next(&field)) {
    const std::string_view key(bson_iter_key(&field), bson_iter_key_len(&field));
    if (std::ranges::find(kCreateOptions, key) == kCreateOptions.end()) {
      return fail(fmt::format("{} is not an option a collection or a view is created with", quote(key)));
    }
  }
  return {};
}

}  // namespace

Result<mongo::BsonPtr> parseOptionsMember(std::string_view member) {
  if (member.empty()) return mongo::BsonPtr(bson_new());
  const Result<std::string> text = lenientJsonText(member);
  if (!text) return fail(text.error());
  // Extended JSON would read an array as a document with keys "0", "1", ...
  try {
    const nlohmann::json parsed = nlohmann::json::parse(*text);
    if (!parsed.is_object()) return fail(fmt::format("expected a JSON object, found {}", parsed.type_name()));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  bson_error_t error;
  mongo::BsonPtr options(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text->data()),
                                            static_cast<ssize_t>(text->size()), &error));
  if (!options) return fail(mongo::toError(error));
  if (Status allowed = onlyCreateOptions(*options); !allowed) return fail(allowed.error());
  return options;
}

}  // namespace kelvane::backup
