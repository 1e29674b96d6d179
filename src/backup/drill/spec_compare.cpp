#include "backup/drill/spec_compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace kelvane::backup {
namespace {

// Ordered, so that an index key's field order counts; numbers compare by
// value, so that a size archived as a long matches the int a server lists.
using Value = nlohmann::ordered_json;

Value valueOf(const bson_t& document) {
  std::size_t length = 0;
  const mongo::StringPtr text(bson_as_relaxed_extended_json(&document, &length));
  if (text == nullptr) return Value();
  return Value::parse(std::string_view(text.get(), length), nullptr, false);
}

std::string shown(const Value& value) { return value.dump(-1, ' ', true, Value::error_handler_t::replace); }

// `listed` holds `archived`: equal, or a document holding each archived field
// with a value that holds the archived one.
bool holds(const Value& listed, const Value& archived) {
  if (!archived.is_object() || !listed.is_object()) return listed == archived;
  return std::ranges::all_of(archived.items(), [&](const auto& field) {
    return listed.contains(field.key()) && holds(listed[field.key()], field.value());
  });
}

std::optional<std::string> indexName(const Value& spec) {
  if (!spec.is_object() || !spec.contains("name") || !spec["name"].is_string()) return std::nullopt;
  return spec["name"].get<std::string>();
}

// Fields a server may list differently from the archive without meaning a
// different index: the format version, the namespace of old servers, and a
// build flag that servers since 4.2 ignore.
bool comparedField(std::string_view field) { return field != "v" && field != "ns" && field != "background"; }

}  // namespace

std::vector<std::string> optionDifferences(std::string_view name, const bson_t& archived, const bson_t& listed) {
  const Value want = valueOf(archived);
  const Value have = valueOf(listed);
  std::vector<std::string> differences;
  if (!want.is_object()) return differences;
  for (const auto& option : want.items()) {
    if (!have.is_object() || !have.contains(option.key())) {
      differences.push_back(fmt::format("{} came back without its option {}", name, option.key()));
    } else if (!holds(have[option.key()], option.value())) {
      differences.push_back(fmt::format("{} came back with option {} = {}, the archive has {}", name, option.key(),
                                        shown(have[option.key()]), shown(option.value())));
    }
  }
  return differences;
}

std::vector<std::string> indexDifferences(std::string_view name, std::span<const IndexSpec> archived,
                                          const std::vector<mongo::BsonPtr>& listed) {
  std::vector<Value> served;
  for (const mongo::BsonPtr& spec : listed) served.push_back(valueOf(*spec));
  const auto find = [&](const std::string& index) {
    return std::ranges::find_if(served, [&](const Value& spec) { return indexName(spec) == index; });
  };
  std::vector<std::string> differences;
  std::vector<std::string> archivedNames;
  for (const IndexSpec& spec : archived) {
    const Value want = valueOf(*spec.spec);
    const std::optional<std::string> index = indexName(want);
    if (!index) continue;  // the restore creates no unnamed index either
    archivedNames.push_back(*index);
    const auto have = find(*index);
    if (have == served.end()) {
      differences.push_back(fmt::format("index {} of {} is missing", *index, name));
      continue;
    }
    for (const auto& field : want.items()) {
      if (!comparedField(field.key())) continue;
      if (!have->contains(field.key())) {
        differences.push_back(fmt::format("index {} of {} came back without its {}", *index, name, field.key()));
      } else if ((*have)[field.key()] != field.value()) {
        differences.push_back(fmt::format("index {} of {} came back with {} = {}, the archive has {}", *index, name,
                                          field.key(), shown((*have)[field.key()]), shown(field.value())));
      }
    }
  }
  for (const Value& spec : served) {
    const std::optional<std::string> index = indexName(spec);
    if (!index || std::ranges::find(archivedNames, *index) != archivedNames.end()) continue;
    // Every collection has its _id index, archived or not.
    if (*index == "_id_") continue;
    differences.push_back(fmt::format("index {} of {} is not in the archive", *index, name));
  }
  return differences;
}

}  // namespace kelvane::backup
