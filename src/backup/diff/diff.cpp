/*
 * Compares two archives by name and reports what came, went or changed between them. contentsOf
 * first copies what a comparison needs out of a reader: the manifest, the index specifications and
 * the creation options. diffArchives then walks the union of both sides' names and hands each to
 * compareName, which appends to the one diff it is given. Definitions are compared just for a name
 * that both sides hold as the same kind.
 */
#include "backup/diff.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "backup/archive/member_formats/index_spec.h"
#include "backup/diff/definition_changes.h"

namespace kelvane::backup {
namespace {

// An absent list reads as an empty one. The static vector gives the returned reference something
// that outlives the call.
const std::vector<CollectionEntry>& collectionsOf(const Manifest& manifest) {
  static const std::vector<CollectionEntry> kNone;
  return manifest.collections ? *manifest.collections : kNone;
}

const std::vector<std::string>& viewsOf(const Manifest& manifest) {
  static const std::vector<std::string> kNone;
  return manifest.views ? *manifest.views : kNone;
}

// What one side holds under a name.
struct Held {
  // Borrowed from the manifest that heldBy searched, so a Held must not outlive it.
  const CollectionEntry* collection = nullptr;
  bool view = false;

  bool any() const { return collection != nullptr || view; }
};

// Collections are searched first, so a name in both lists counts as a collection.
Held heldBy(const Manifest& manifest, std::string_view name) {
  const std::vector<CollectionEntry>& collections = collectionsOf(manifest);
  const auto entry = std::ranges::find(collections, name, &CollectionEntry::name);
  if (entry != collections.end()) return {.collection = &*entry};
  return {.view = std::ranges::find(viewsOf(manifest), name) != viewsOf(manifest).end()};
}

// Every name either side holds, in ascending bytewise order.
std::set<std::string, std::less<>> namesOf(const Manifest& a, const Manifest& b) {
  // The set folds a name both sides hold into one, so compareName runs once per name.
  std::set<std::string, std::less<>> names;
  for (const Manifest* manifest : {&a, &b}) {
    for (const CollectionEntry& entry : collectionsOf(*manifest)) names.insert(entry.name);
    for (const std::string& view : viewsOf(*manifest)) names.insert(view);
  }
  return names;
}

std::optional<CollectionEntry> entryOf(const Held& held) {
  if (held.collection == nullptr) return std::nullopt;
  return *held.collection;
}

// An added name fills side b and a removed one side a, leaving the other side absent. For a view
// both stay absent, since entryOf has no entry to copy.
ContentChange contentChange(std::string_view name, const Held& held, Change change) {
  ContentChange content{.name = std::string(name), .view = held.view, .change = change};
  (change == Change::kAdded ? content.b : content.a) = entryOf(held);
  return content;
}

const std::vector<mongo::BsonPtr>& indexesOf(const ArchiveContents& contents, std::string_view name) {
  static const std::vector<mongo::BsonPtr> kNone;
  const auto found = contents.indexes.find(name);
  return found == contents.indexes.end() ? kNone : found->second;
}

const bson_t* optionsOf(const ArchiveContents& contents, std::string_view name) {
  const auto found = contents.options.find(name);
  return found == contents.options.end() ? nullptr : found->second.get();
}

// One name on both sides. A name that is a collection on one side and a
// view on the other went as the one and came as the other.
void compareName(std::string_view name, const ArchiveContents& a, const ArchiveContents& b, ArchiveDiff& diff) {
  const Held before = heldBy(a.manifest, name);
  const Held after = heldBy(b.manifest, name);
  // A view in A that is a collection in B gives two entries, removed then added, and its indexes
  // and options are not compared.
  if (!after.any() || !before.any() || before.view != after.view) {
    if (before.any()) diff.contents.push_back(contentChange(name, before, Change::kRemoved));
    if (after.any()) diff.contents.push_back(contentChange(name, after, Change::kAdded));
    return;
  }
  // Past the branch above both sides are of one kind, so when it is not a view both collection
  // pointers are set.
  if (!before.view && *before.collection != *after.collection) {
    diff.contents.push_back(
        {.name = std::string(name), .change = Change::kChanged, .a = *before.collection, .b = *after.collection});
  }
  std::vector<DefinitionChange> indexes = indexChanges(name, indexesOf(a, name), indexesOf(b, name));
  std::vector<DefinitionChange> options = optionChanges(name, before.view, optionsOf(a, name), optionsOf(b, name));
  std::ranges::move(indexes, std::back_inserter(diff.definitions));
  std::ranges::move(options, std::back_inserter(diff.definitions));
}

}  // namespace

// A differing snapshot time alone still counts as the same data.
bool ArchiveDiff::sameData() const { return contents.empty() && definitions.empty() && !keyFingerprintChanged; }

Result<ArchiveContents> contentsOf(const ArchiveReader& reader) {
  ArchiveContents contents;
  contents.manifest = reader.manifest();
  for (const CollectionEntry& entry : collectionsOf(contents.manifest)) {
    Result<std::optional<std::string>> member = reader.indexesJson(entry.name);
    if (!member) return fail(member.error());
    // A collection without an index member gets no map entry, which indexesOf later reads as an
    // empty list.
    if (!*member) continue;
    Result<std::vector<IndexSpec>> specs = indexSpecsFrom(**member);
    if (!specs) return fail(specs.error().context(indexMember(entry.name)));
    std::vector<mongo::BsonPtr>& indexes = contents.indexes[entry.name];
    for (IndexSpec& spec : *specs) indexes.push_back(std::move(spec.spec));
  }
  for (const std::string& name : namesOf(contents.manifest, contents.manifest)) {
    // The deep copy gives the contents their own options, independent of the reader's document.
    // Views are covered too, as namesOf yields both kinds.
    if (const bson_t* options = reader.createOptions(name)) contents.options[name].reset(bson_copy(options));
  }
  return contents;
}

ArchiveDiff diffArchives(const ArchiveContents& a, const ArchiveContents& b) {
  ArchiveDiff diff;
  for (const std::string& name : namesOf(a.manifest, b.manifest)) compareName(name, a, b, diff);
  diff.keyFingerprintChanged = a.manifest.keyFingerprint != b.manifest.keyFingerprint;
  diff.snapshotTimeChanged = a.manifest.snapshotTime != b.manifest.snapshotTime;
  return diff;
}

}  // namespace kelvane::backup
