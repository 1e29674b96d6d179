#include "backup/diff/definition_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/text/hex.h"

namespace kelvane::backup {
namespace {

// Ordered, so that a document's field order counts (an index key's, a sort
// stage's); numbers compare by value, so that a long and an int of the same
// number are equal.
using Value = nlohmann::ordered_json;

// Values longer than this are named in the text, not shown: the JSON
// document carries them whole.
constexpr std::size_t kShownLength = 40;

// The document as JSON. The archive's members are read with invalid UTF-8
// replaced, so every document has a JSON form; were one to lack it, its
// bytes stand in, which still compare.
Value valueOf(const bson_t& document) {
  std::size_t length = 0;
  const mongo::StringPtr text(bson_as_relaxed_extended_json(&document, &length));
  if (text != nullptr) {
    Value value = Value::parse(std::string_view(text.get(), length), nullptr, false);
    if (!value.is_discarded()) return value;
  }
  return Value{{"$bson", hexEncode({bson_get_data(&document), document.len})}};
}

std::string shown(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

// " 3600" for a value short enough to read in a line, nothing otherwise.
std::string inLine(const Value& value) {
  const std::string text = shown(value);
  return text.size() <= kShownLength ? " " + text : "";
}

// "unique added", "expireAfterSeconds 3600 added", "key changed from
// {"a":1} to {"a":-1}": what happened to one field, a flag set to true
// named alone.
std::string fieldWords(std::string_view field, const std::optional<Value>& a, const std::optional<Value>& b) {
  if (!a) return fmt::format("{}{} added", field, *b == Value(true) ? "" : inLine(*b));
  if (!b) return fmt::format("{}{} removed", field, *a == Value(true) ? "" : inLine(*a));
  const std::string from = shown(*a);
  const std::string to = shown(*b);
  if (from.size() + to.size() > 2 * kShownLength) return fmt::format("{} changed", field);
  return fmt::format("{} changed from {} to {}", field, from, to);
}

std::optional<Value> member(const Value& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  return object[key];
}

std::optional<std::string> textOf(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return shown(*value);
}

Change changeOf(const std::optional<Value>& a, const std::optional<Value>& b) {
  if (!a) return Change::kAdded;
  if (!b) return Change::kRemoved;
  return Change::kChanged;
}

// The fields of two objects as both list them: A's in its order, then those
// B alone has, in B's.
std::vector<std::string> fieldsOf(const Value& a, const Value& b, std::string_view first = {}) {
  std::vector<std::string> fields;
  const auto add = [&](const Value& object) {
    if (!object.is_object()) return;
    for (const auto& field : object.items()) {
      if (std::ranges::find(fields, field.key()) == fields.end()) fields.push_back(field.key());
    }
  };
  if (!first.empty()) fields.emplace_back(first);
  add(a);
  add(b);
  return fields;
}

// An index is known by its name; one without a string name by its key.
std::string indexIdentity(const Value& spec) {
  if (spec.contains("name") && spec["name"].is_string()) return spec["name"].get<std::string>();
  return spec.contains("key") ? shown(spec["key"]) : shown(spec);
}

struct NamedSpec {
  std::string identity;
  Value spec;
};

std::vector<NamedSpec> namedSpecs(const std::vector<mongo::BsonPtr>& specs) {
  std::vector<NamedSpec> named;
  for (const mongo::BsonPtr& spec : specs) {
    Value value = valueOf(*spec);
    named.push_back({.identity = indexIdentity(value), .spec = std::move(value)});
  }
  return named;
}

const NamedSpec* findSpec(const std::vector<NamedSpec>& specs, const std::string& identity) {
  const auto found = std::ranges::find(specs, identity, &NamedSpec::identity);
  return found == specs.end() ? nullptr : &*found;
}

// Every field of one index both sides hold, compared; its name is what
// matched them.
void compareIndex(std::string_view collection, const NamedSpec& a, const NamedSpec& b,
                  std::vector<DefinitionChange>& changes) {
  for (const std::string& field : fieldsOf(a.spec, b.spec, "key")) {
    if (field == "name") continue;
    const std::optional<Value> before = member(a.spec, field);
    const std::optional<Value> after = member(b.spec, field);
    if (before == after) continue;
    changes.push_back(
        {.collection = std::string(collection),
         .index = a.identity,
         .field = field,
         .change = changeOf(before, after),
         .a = textOf(before),
         .b = textOf(after),
         .text = fmt::format("index {} on {}: {}", a.identity, collection, fieldWords(field, before, after))});
  }
}

// A whole index that only one side holds: its key said, where it is short.
DefinitionChange wholeIndex(std::string_view collection, const NamedSpec& spec, Change change) {
  const bool added = change == Change::kAdded;
  const std::optional<Value> key = member(spec.spec, "key");
  const std::string keyWords = key && shown(*key).size() <= kShownLength ? ", key " + shown(*key) : "";
  return {
      .collection = std::string(collection),
      .index = spec.identity,
      .change = change,
      .a = added ? std::nullopt : std::optional(shown(spec.spec)),
      .b = added ? std::optional(shown(spec.spec)) : std::nullopt,
      .text = fmt::format("index {} on {}: {}{}", spec.identity, collection, added ? "added" : "removed", keyWords)};
}

}  // namespace

std::vector<DefinitionChange> indexChanges(std::string_view collection, const std::vector<mongo::BsonPtr>& a,
                                           const std::vector<mongo::BsonPtr>& b) {
  const std::vector<NamedSpec> before = namedSpecs(a);
  const std::vector<NamedSpec> after = namedSpecs(b);
  std::vector<DefinitionChange> changes;
  for (const NamedSpec& spec : before) {
    if (const NamedSpec* other = findSpec(after, spec.identity)) {
      compareIndex(collection, spec, *other, changes);
    } else {
      changes.push_back(wholeIndex(collection, spec, Change::kRemoved));
    }
  }
  for (const NamedSpec& spec : after) {
    if (findSpec(before, spec.identity) == nullptr) changes.push_back(wholeIndex(collection, spec, Change::kAdded));
  }
  return changes;
}

std::vector<DefinitionChange> optionChanges(std::string_view name, bool view, const bson_t* a, const bson_t* b) {
  const Value before = a != nullptr ? valueOf(*a) : Value::object();
  const Value after = b != nullptr ? valueOf(*b) : Value::object();
  std::vector<DefinitionChange> changes;
  for (const std::string& option : fieldsOf(before, after)) {
    const std::optional<Value> was = member(before, option);
    const std::optional<Value> is = member(after, option);
    if (was == is) continue;
    changes.push_back(
        {.collection = std::string(name),
         .view = view,
         .field = option,
         .change = changeOf(was, is),
         .a = textOf(was),
         .b = textOf(is),
         .text = fmt::format("{} {}: {}", view ? "view" : "collection", name, fieldWords(option, was, is))});
  }
  return changes;
}

}  // namespace kelvane::backup
