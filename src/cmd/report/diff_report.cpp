/*
 * Turns the comparison of two archives into one document. Each side is described on its own, so a
 * side whose manifest was read is reported even when no comparison was made. The comparison's
 * content changes fill one list, and its definition changes are split between two others, indexes
 * and options. The values inside those changes arrive as JSON text and are parsed back, so that
 * they nest in the document.
 */
#include "cmd/report/diff_report.h"

#include <optional>

#include "cmd/report/manifest_json.h"

namespace kelvane::cmd {
namespace {

Json sideJson(const DiffSide& side) {
  return Json{{"archive", side.archive}, {"manifest", side.manifest ? manifestJson(*side.manifest) : Json(nullptr)}};
}

// A side that has no entry for the collection or view becomes null, which keeps it apart from an
// entry with 0 documents.
Json entryJson(const std::optional<backup::CollectionEntry>& entry) {
  if (!entry) return nullptr;
  return Json{{"documents", entry->documents}, {"bytes", entry->bytes}, {"sha256", entry->sha256}};
}

// A value the comparison holds as JSON text, as the JSON it is.
Json valueJson(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // Parsing with exceptions off marks bad text as discarded instead of throwing. The text {"x":1}
  // comes out as an object and 5 as a number, while abc, which is not JSON, is kept as the string
  // "abc".
  Json value = Json::parse(*text, nullptr, false);
  return value.is_discarded() ? Json(*text) : value;
}

Json contentsJson(const backup::ArchiveDiff& diff) {
  Json contents = Json::array();
  for (const backup::ContentChange& content : diff.contents) {
    contents.push_back(Json{{"name", content.name},
                            {"view", content.view},
                            {"change", changeName(content.change)},
                            {"a", entryJson(content.a)},
                            {"b", entryJson(content.b)}});
  }
  return contents;
}

Json indexesJson(const backup::ArchiveDiff& diff) {
  Json indexes = Json::array();
  for (const backup::DefinitionChange& change : diff.definitions) {
    // An empty index name marks a change to a collection's or view's options. optionsJson makes
    // the opposite test on the same list, so each definition change lands in exactly one of the
    // two arrays.
    if (change.index.empty()) continue;
    indexes.push_back(Json{{"collection", change.collection},
                           {"index", change.index},
                           {"field", change.field.empty() ? Json(nullptr) : Json(change.field)},
                           {"change", changeName(change.change)},
                           {"a", valueJson(change.a)},
                           {"b", valueJson(change.b)},
                           {"text", change.text}});
  }
  return indexes;
}

Json optionsJson(const backup::ArchiveDiff& diff) {
  Json options = Json::array();
  for (const backup::DefinitionChange& change : diff.definitions) {
    if (!change.index.empty()) continue;
    options.push_back(Json{{"name", change.collection},
                           {"view", change.view},
                           {"option", change.field},
                           {"change", changeName(change.change)},
                           {"a", valueJson(change.a)},
                           {"b", valueJson(change.b)},
                           {"text", change.text}});
  }
  return options;
}

}  // namespace

std::string changeName(backup::Change change) {
  switch (change) {
    case backup::Change::kAdded:
      return "added";
    case backup::Change::kRemoved:
      return "removed";
    case backup::Change::kChanged:
      // Leaves the switch for the return below it, which also gives any value outside the
      // enumerators a name.
      break;
  }
  return "changed";
}

Json diffJson(const DiffSummary& summary) {
  Json out = newJsonDocument();
  out["error"] = errorJson(summary.status);
  out["same_data"] = summary.diff ? Json(summary.diff->sameData()) : Json(nullptr);
  out["a"] = sideJson(summary.a);
  out["b"] = sideJson(summary.b);
  // Stands in when no comparison was made, so the three lists come out as empty arrays. A reader
  // tells that from two equal archives by `same_data`, which is null here. It is declared at
  // function scope because `diff` may refer to it until the return.
  const backup::ArchiveDiff none;
  const backup::ArchiveDiff& diff = summary.diff ? *summary.diff : none;
  out["key_fingerprint_changed"] = summary.diff ? Json(diff.keyFingerprintChanged) : Json(nullptr);
  out["snapshot_time_changed"] = summary.diff ? Json(diff.snapshotTimeChanged) : Json(nullptr);
  out["collections"] = contentsJson(diff);
  out["indexes"] = indexesJson(diff);
  out["options"] = optionsJson(diff);
  return out;
}

}  // namespace kelvane::cmd
