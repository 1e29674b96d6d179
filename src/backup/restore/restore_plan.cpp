#include "backup/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

#include "backup/archive.h"
#include "backup/fingerprint.h"
#include "backup/restore/archived_documents.h"
#include "backup/restore/read_back.h"
#include "backup/restore/restore_checks.h"
#include "backup/restore/view_definition.h"
#include "mongo/collection_names.h"
#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// What the target lists under a name: its kind and its options (a view's
// definition).
struct Listed {
  bool view = false;
  mongo::BsonPtr options;
};

// The target's collections and views by name, but the claim, read once.
Result<std::map<std::string, Listed, std::less<>>> listTarget(const RestoreOptions& options) {
  const mongo::DatabasePtr db(mongoc_client_get_database(options.client, options.database.c_str()));
  const Result<std::vector<mongo::BsonPtr>> entries = mongo::listCollections(db.get());
  if (!entries) return fail(entries.error().context("inspect target"));
  std::map<std::string, Listed, std::less<>> listed;
  for (const mongo::BsonPtr& entry : *entries) {
    bson_iter_t field;
    if (!bson_iter_init_find(&field, entry.get(), "name") || !BSON_ITER_HOLDS_UTF8(&field)) continue;
    std::string name = bson_iter_utf8(&field, nullptr);
    if (name == options.claim) continue;
    Listed held;
    held.view = bson_iter_init_find(&field, entry.get(), "type") && BSON_ITER_HOLDS_UTF8(&field) &&
                std::string_view(bson_iter_utf8(&field, nullptr)) == "view";
    held.options.reset(bson_new());
    if (bson_iter_init_find(&field, entry.get(), "options") && BSON_ITER_HOLDS_DOCUMENT(&field)) {
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&field, &length, &data);
      held.options.reset(bson_new_from_data(data, length));
    }
    listed.emplace(std::move(name), std::move(held));
  }
  return listed;
}

// The manifest's entry for an archived collection; null for a view.
const CollectionEntry* archivedEntry(const Manifest& manifest, std::string_view name) {
  if (!manifest.collections) return nullptr;
  const auto entry = std::ranges::find(*manifest.collections, name, &CollectionEntry::name);
  return entry == manifest.collections->end() ? nullptr : &*entry;
}

// A target collection set against the archived collection that would
// replace it: read back once in natural order, hashed as a drill hashes
// what it restored, each document matched to the archive's by _id.
Result<TargetHolding> heldAgainstCollection(const RestoreOptions& options, const CollectionEntry& archived,
                                            const std::string& name) {
  const bson_t* createOptions = options.archive->createOptions(archived.name);
  // A collection that keeps neither bytes nor order is read, and matched, as a set.
  const bool asSet = createOptions != nullptr && bson_has_field(createOptions, "timeseries");
  Result<std::unique_ptr<ByteSource>> member = options.archive->openCollection(archived.name);
  if (!member) return fail(member.error());
  const Result<ArchivedDocuments> documents =
      ArchivedDocuments::read(**member, archived.documents, asSet, options.stopRequested);
  if (!documents) return fail(documents.error().context(fmt::format("read {}", collectionMember(archived.name))));
  member->reset();
  TargetHolding held;
  std::int64_t seen = 0;
  const Result<ReadBack> read =
      readBack(options.client, options.database, name, asSet, options.stopRequested, [&](const bson_t& document) {
        if (options.onProgress) options.onProgress(name, ++seen);
        switch (documents->match(document)) {
          case DocumentMatch::kArchived:
            break;
          case DocumentMatch::kChanged:
            ++held.documentsChanged;
            break;
          case DocumentMatch::kAbsent:
            ++held.documentsLost;
            break;
        }
      });
  if (!read) return fail(read.error());
  held.documents = read->documents;
  held.bytes = read->bytes;
  if (asSet) {
    // As a drill compares such a collection: the sorted digests of each side's documents.
    Result<std::unique_ptr<ByteSource>> again = options.archive->openCollection(archived.name);
    if (!again) return fail(again.error());
    const Result<std::vector<std::string>> digests = memberDigests(**again, options.stopRequested);
    if (!digests) return fail(digests.error().context(fmt::format("read {}", collectionMember(archived.name))));
    if (*digests == read->digests) held.content = TargetContent::kIdentical;
    return held;
  }
  if (read->documents == archived.documents && read->bytes == archived.bytes && read->sha256 == archived.sha256) {
    // The manifest's count, size and SHA-256, as a drill compares what it restored.
    held.content = TargetContent::kIdentical;
  } else if (held.documentsChanged == 0 && held.documentsLost == 0 && read->documents == archived.documents) {
    // Every document archived as it is, and as many (an _id is unique in
    // such a collection): the same documents in another order.
    held.content = TargetContent::kReordered;
  }
  return held;
}

// What the target holds under a name the restore writes, set against what
// the archive holds for it.
Result<TargetHolding> holding(const RestoreOptions& options, const Selection& selection, const SelectedName& name,
                              const Listed& listed) {
  if (listed.view) {
    TargetHolding held{.view = true};
    if (name.view) {
      ViewDefinition definition(options.archive->createOptions(name.archived));
      definition.follow(selection);
      if (definition.definedAs(*listed.options)) held.content = TargetContent::kIdentical;
    }
    return held;
  }
  if (const CollectionEntry* archived = archivedEntry(options.archive->manifest(), name.archived)) {
    return heldAgainstCollection(options, *archived, name.target);
  }
  // A collection where the archive holds a view: every document goes.
  const Result<ReadBack> read = readBack(options.client, options.database, name.target, false, options.stopRequested);
  if (!read) return fail(read.error());
  return TargetHolding{.documents = read->documents, .bytes = read->bytes, .documentsLost = read->documents};
}

PlannedName planned(const RestoreOptions& options, const SelectedName& name) {
  PlannedName planned{.name = name.target,
                      .archivedAs = name.target == name.archived ? std::string() : name.archived,
                      .view = name.view};
  const CollectionEntry* archived = archivedEntry(options.archive->manifest(), name.archived);
  if (name.view || archived == nullptr) return planned;
  planned.documents = archived->documents;
  planned.bytes = archived->bytes;
  planned.indexes = static_cast<std::int64_t>(options.archive->indexSpecs(name.archived).size());
  return planned;
}

Status readPlan(const RestoreOptions& options, const Selection& selection, RestorePlan& plan) {
  Result<std::map<std::string, Listed, std::less<>>> listed = listTarget(options);
  if (!listed) return fail(listed.error());
  for (const SelectedName& name : selection.names()) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    PlannedName& next = plan.names.emplace_back(planned(options, name));
    const auto held = listed->find(name.target);
    if (held == listed->end()) continue;
    next.action = options.force ? PlannedAction::kDropAndReload : PlannedAction::kRefused;
    Result<TargetHolding> target = holding(options, selection, name, held->second);
    if (!target) return fail(target.error());
    next.target = *target;
  }
  for (const auto& [name, held] : *listed) {
    if (!selection.writes(name)) plan.untouched.push_back({.name = name, .view = held.view});
  }
  plan.made = true;
  return {};
}

// The restore refuses these before its first write, and the target can
// still be read for the plan.
bool isRefusal(const Error& error) {
  return error.is(kErrNoKey) || error.is(kErrKeyMismatch) || error.is(kErrWouldNotRestore) ||
         error.is(kErrTargetNotEmpty);
}

}  // namespace

std::int64_t RestorePlan::documentsChanged() const {
  std::int64_t changed = 0;
  for (const PlannedName& name : names) changed += name.target ? name.target->documentsChanged : 0;
  return changed;
}

std::int64_t RestorePlan::documentsLost() const {
  std::int64_t lost = 0;
  for (const PlannedName& name : names) lost += name.target ? name.target->documentsLost : 0;
  return lost;
}

Status planRestore(const RestoreOptions& options, RestorePlan& plan) {
  if (Status status = checkTargetName(options.database); !status) return status;
  const Manifest& manifest = options.archive->manifest();
  const Result<Selection> selection = Selection::of(manifest, options.selection);
  if (!selection) return fail(selection.error());
  const Status checked = checkBeforeWriting(options, manifest, *selection);
  if (!checked && !isRefusal(checked.error())) return checked;
  const Status read = readPlan(options, *selection, plan);
  if (!read) {
    plan = {};
    // The refusal is the restore's answer; a target that could not be read
    // for the plan then changes nothing of it.
    return checked ? read : checked;
  }
  return checked;
}

}  // namespace kelvane::backup
