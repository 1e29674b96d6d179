/*
 * Reads a view's archived definition and adapts it to a restore. The constructor takes out viewOn,
 * stageSources() walks the pipeline for the other collections it reads, and follow() builds a
 * second document when the source is renamed. From then on options() and definedAs() work on that
 * second document, so follow() has to come before them whenever renames apply.
 */
#include "backup/restore/view_definition.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelvane::backup {
namespace {

std::string utf8Of(const bson_iter_t& iter) {
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  return std::string(text, length);
}

// `from` of $lookup and $graphLookup; $unionWith's collection name, or the
// `coll` of its document form.
std::string sourceOf(std::string_view stage, const bson_iter_t& body) {
  bson_iter_t field;
  if (stage == "$unionWith" && BSON_ITER_HOLDS_UTF8(&body)) return utf8Of(body);
  if (!BSON_ITER_HOLDS_DOCUMENT(&body) || !bson_iter_recurse(&body, &field)) return {};
  const char* key = stage == "$unionWith" ? "coll" : "from";
  if (bson_iter_find(&field, key) && BSON_ITER_HOLDS_UTF8(&field)) return utf8Of(field);
  return {};
}

}  // namespace

// The pointer is kept, not the document, so `archived` must outlive this object. A null document,
// or a viewOn that is no string, leaves viewOn_ empty.
ViewDefinition::ViewDefinition(const bson_t* archived) : archived_(archived) {
  bson_iter_t iter;
  if (archived_ != nullptr && bson_iter_init_find(&iter, archived_, "viewOn") && BSON_ITER_HOLDS_UTF8(&iter)) {
    viewOn_ = utf8Of(iter);
  }
}

std::vector<StageSource> ViewDefinition::stageSources() const {
  constexpr std::array<std::string_view, 3> kReadingStages{"$lookup", "$graphLookup", "$unionWith"};
  std::vector<StageSource> sources;
  bson_iter_t pipeline;
  bson_iter_t stages;
  if (archived_ == nullptr || !bson_iter_init_find(&pipeline, archived_, "pipeline") ||
      !BSON_ITER_HOLDS_ARRAY(&pipeline) || !bson_iter_recurse(&pipeline, &stages)) {
    return sources;
  }
  while (bson_iter_next(&stages)) {
    bson_iter_t stage;
    if (!BSON_ITER_HOLDS_DOCUMENT(&stages) || !bson_iter_recurse(&stages, &stage)) continue;
    while (bson_iter_next(&stage)) {
      const std::string_view name = bson_iter_key(&stage);
      if (std::ranges::find(kReadingStages, name) == kReadingStages.end()) continue;
      std::string source = sourceOf(name, stage);
      // A stage that names no collection, such as a $lookup without `from`, yields an empty name
      // and is left out.
      if (!source.empty()) sources.push_back({std::string(name), std::move(source)});
    }
  }
  return sources;
}

void ViewDefinition::follow(const Selection& selection) {
  const std::string target = selection.targetOf(viewOn_);
  if (viewOn_.empty() || target == viewOn_) return;
  renamed_.reset(bson_new());
  bson_iter_t iter;
  // archived_ cannot be null here: viewOn_ is only ever filled from it, and an empty viewOn_ has
  // returned above. Fields are copied in their archived order because definedAs() depends on it.
  bson_iter_init(&iter, archived_);
  while (bson_iter_next(&iter)) {
    const char* key = bson_iter_key(&iter);
    if (std::string_view(key) == "viewOn") {
      BSON_APPEND_UTF8(renamed_.get(), key, target.c_str());
    } else {
      BSON_APPEND_VALUE(renamed_.get(), key, bson_iter_value(&iter));
    }
  }
}

// bson_equal compares the encoded bytes, so the same fields in another order, or a number stored
// in another width, count as different.
bool ViewDefinition::definedAs(const bson_t& listed) const {
  return options() != nullptr && bson_equal(options(), &listed);
}

}  // namespace kelvane::backup
