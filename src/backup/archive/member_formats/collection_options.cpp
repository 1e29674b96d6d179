#include "backup/archive/member_formats/collection_options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/text/json_unicode.h"
#include "support/text/quote.h"

namespace kelvane::backup {
namespace {

// The kinds of value an option takes, as bits.
enum Kinds : unsigned {
  kBoolean = 1U << 0,
  kNumber = 1U << 1,
  kString = 1U << 2,
  kDocument = 1U << 3,
  kArray = 1U << 4,
};

struct CreateOption {
  std::string_view name;
  unsigned kinds;
};

// The options listCollections reports for a collection or a view, which are
// the options `create` takes for them, with the kinds of value the server
// takes for each (a flag, as the server reads it, may be a number);
// recordPreImages and autoIndexId are older servers' (5.0, and before 4.0),
// kept so that their archives restore.
constexpr std::array<CreateOption, 18> kCreateOptions = {{
    {"capped", kBoolean | kNumber},
    {"size", kNumber},
    {"max", kNumber},
    {"validator", kDocument},
    {"validationLevel", kString},
    {"validationAction", kString},
    {"collation", kDocument},
    {"clusteredIndex", kBoolean | kDocument},
    {"timeseries", kDocument},
    {"expireAfterSeconds", kNumber},
    {"changeStreamPreAndPostImages", kDocument},
    {"storageEngine", kDocument},
    {"indexOptionDefaults", kDocument},
    // Judged with the view it defines, whose check names what it lacks.
    {"viewOn", kBoolean | kNumber | kString | kDocument | kArray},
    {"pipeline", kArray},
    {"encryptedFields", kDocument},
    {"autoIndexId", kBoolean | kNumber},
    {"recordPreImages", kBoolean | kNumber},
}};

unsigned kindOf(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_BOOL:
      return kBoolean;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return kNumber;
    case BSON_TYPE_UTF8:
      return kString;
    case BSON_TYPE_DOCUMENT:
      return kDocument;
    case BSON_TYPE_ARRAY:
      return kArray;
    default:
      return 0;
  }
}

std::string kindsText(unsigned kinds) {
  std::vector<std::string_view> names;
  if ((kinds & kBoolean) != 0) names.emplace_back("a boolean");
  if ((kinds & kNumber) != 0) names.emplace_back("a number");
  if ((kinds & kString) != 0) names.emplace_back("a string");
  if ((kinds & kDocument) != 0) names.emplace_back("a document");
  if ((kinds & kArray) != 0) names.emplace_back("an array");
  return fmt::format("{}", fmt::join(names, " or "));
}

std::string_view typeText(bson_type_t type) {
  switch (kindOf(type)) {
    case kBoolean:
      return "a boolean";
    case kNumber:
      return "a number";
    case kString:
      return "a string";
    case kDocument:
      return "a document";
    case kArray:
      return "an array";
    default:
      return type == BSON_TYPE_NULL ? "null" : "a value of another type";
  }
}

// A key twice in one document is read by one parser as the first and by
// another as the last: the check and the server could disagree on what the
// collection is created with.
Status noRepeatedKeys(const bson_t& document, const std::string& path) {
  bson_iter_t field;
  if (!bson_iter_init(&field, &document)) return fail("the options are not a BSON document");
  std::set<std::string_view> seen;
  while (bson_iter_next(&field)) {
    const std::string_view key(bson_iter_key(&field), bson_iter_key_len(&field));
    const std::string here = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
    if (!seen.insert(key).second) return fail(fmt::format("{} appears more than once", quote(here)));
    if (!BSON_ITER_HOLDS_DOCUMENT(&field) && !BSON_ITER_HOLDS_ARRAY(&field)) continue;
    bson_t inner;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&field)) {
      bson_iter_document(&field, &length, &data);
    } else {
      bson_iter_array(&field, &length, &data);
    }
    if (!bson_init_static(&inner, data, length)) return fail(fmt::format("{} is not a BSON document", quote(here)));
    if (Status s = noRepeatedKeys(inner, here); !s) return s;
  }
  return {};
}

// Each option one `create` takes, once, with a value of a kind it takes:
// what the server would refuse only once the restore has written the
// collections before this one.
Status checkCreateOptions(const bson_t& options) {
  if (Status once = noRepeatedKeys(options, ""); !once) return once;
  bson_iter_t field;
  if (!bson_iter_init(&field, &options)) return fail("the options are not a BSON document");
  while (bson_iter_next(&field)) {
    const std::string_view key(bson_iter_key(&field), bson_iter_key_len(&field));
    const auto* option = std::ranges::find(kCreateOptions, key, &CreateOption::name);
    if (option == kCreateOptions.end()) {
      return fail(fmt::format("{} is not an option a collection or a view is created with", quote(key)));
    }
    const bson_type_t type = bson_iter_type(&field);
    if ((kindOf(type) & option->kinds) == 0) {
      return fail(fmt::format("{} is {}, where create takes {}", quote(key), typeText(type), kindsText(option->kinds)));
    }
    if (key == "size" && !(bson_iter_as_double(&field) >= 0)) {
      return fail(
          fmt::format("{} is {}, where create takes a size of 0 or more", quote(key), bson_iter_as_double(&field)));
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
  if (Status allowed = checkCreateOptions(*options); !allowed) return fail(allowed.error());
  return options;
}

}  // namespace kelvane::backup
