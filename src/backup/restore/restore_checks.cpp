/*
 * Holds a restore's archive, key and selection against the live target and answers with a refusal,
 * a warning or nothing. checkBeforeWriting runs the checks in a fixed order and stops at the first
 * failure, while checkTargetName and namesToDrop stand apart for callers to use by themselves. No
 * state is kept between the checks: those that need the target's names list them again through
 * targetCollections, which leaves out the claim. Refusals carry a sentinel for the caller to
 * branch on and a detail for the operator, and warnings and notes go out through the callbacks in
 * RestoreOptions.
 */
#include "backup/restore/restore_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ranges>
#include <string>
#include <vector>

#include "backup/fingerprint.h"
#include "backup/manifest/ciphertext_fields.h"
#include "backup/restore.h"
#include "mongo/collection_names.h"
#include "mongo/document_limit.h"
#include "mongo/handles.h"
#include "mongo/server_version.h"

namespace kelvane::backup {

// planRestore tells refusals from other failures by sentinel: after a key mismatch or a non-empty
// target it still reads the target for its plan. A reserved target ends it before that, so
// kErrReservedTarget is not in its list.
const Sentinel kErrKeyMismatch{"KEY_ENCRYPTION_KEY does not match the archive"};
const Sentinel kErrTargetNotEmpty{"target database is not empty"};
const Sentinel kErrReservedTarget{"the server's own databases are never a restore's target"};

namespace {

// Every collection name of the target but the claim, in the server's order.
Result<std::vector<std::string>> targetCollections(const RestoreOptions& options) {
  const mongo::DatabasePtr db(mongoc_client_get_database(options.client, options.database.c_str()));
  Result<std::vector<std::string>> names = mongo::collectionNames(db.get());
  if (!names) return fail(names.error().context("inspect target"));
  // With the claim removed here, a database that holds nothing else passes checkTarget as empty,
  // and namesToDrop cannot name the claim.
  if (!options.claim.empty()) std::erase(*names, options.claim);
  return names;
}

// An exact count, by aggregation, not the collection's metadata estimate.
Result<std::int64_t> countDocuments(const RestoreOptions& options, const std::string& name) {
  mongo::CollectionPtr collection(mongoc_client_get_collection(options.client, options.database.c_str(), name.c_str()));
  mongo::Document filter;
  bson_error_t error;
  const std::int64_t count =
      mongoc_collection_count_documents(collection.get(), filter.get(), nullptr, nullptr, nullptr, &error);
  // The driver reports failure as a negative count, so zero is a real answer: an empty collection.
  if (count < 0) return fail(mongo::toError(error).context(fmt::format("count {}", name)));
  return count;
}

// The collections of the archive the selection takes that hold ciphertext,
// in the probe's order: what a wrong key leaves unreadable.
std::vector<std::string> ciphertextHeld(const Manifest& manifest, const Selection& selection) {
  std::vector<std::string> held;
  if (!manifest.collections) return held;
  for (const CiphertextCollection& ciphertext : kCiphertextCollections) {
    // The lookup goes by archived name, so a collection that is renamed on its way in still counts
    // as holding ciphertext.
    const SelectedName* taken = selection.find(ciphertext.name);
    // A view taken under one of these names stores no documents of its own, so it does not count.
    // In a whole restore the manifest's collection list alone decides, and that list does not
    // include views.
    if ((selection.whole() || (taken != nullptr && !taken->view)) &&
        std::ranges::any_of(*manifest.collections,
                            [&](const CollectionEntry& entry) { return entry.name == ciphertext.name; })) {
      held.emplace_back(ciphertext.name);
    }
  }
  return held;
}

std::string ciphertextCollectionNames() {
  return fmt::format("{}",
                     fmt::join(kCiphertextCollections | std::views::transform(&CiphertextCollection::name), ", "));
}

// The target's collections, with their document counts, for a refusal.
Result<std::vector<std::string>> withCounts(const RestoreOptions& options, std::vector<std::string> names) {
  // Sorted so that the refusal reads the same whatever order the server lists names in. A
  // collection orders with 42 documents becomes "orders (42)".
  std::ranges::sort(names);
  std::vector<std::string> held;
  for (const std::string& name : names) {
    // This is one aggregation per collection, which checkTarget pays for only once it is certain
    // to refuse.
    const Result<std::int64_t> count = countDocuments(options, name);
    if (!count) return fail(count.error());
    held.push_back(fmt::format("{} ({})", name, *count));
  }
  return held;
}

// The largest document of the selected collections, the first of that
// length in the manifest's order: the whole archive's, for a whole restore.
std::optional<LargestDocument> largestSelected(const ArchiveReader& archive, const Selection& selection) {
  if (selection.whole()) return archive.largestDocument();
  std::optional<LargestDocument> largest;
  for (const SelectedName& name : selection.names()) {
    if (name.view) continue;
    std::optional<LargestDocument> found = archive.largestDocument(name.archived);
    // The strict comparison keeps the first of equals: with sizes 300, 500 and 500 the second
    // stays. Before anything is found the bound is 0, so the first size above that is taken.
    if (found && found->bytes > (largest ? largest->bytes : 0)) largest = std::move(found);
  }
  return largest;
}

}  // namespace

// Looks at the name alone, so planRestore can call it before it reads the archive or asks the
// server anything.
Status checkTargetName(std::string_view database) {
  if (database != "admin" && database != "local" && database != "config") return {};
  return fail(Error(kErrReservedTarget)
                  .detail(fmt::format("{} holds the server's users, roles, replication or sharding state, which an "
                                      "archive must not replace; the path of the connection string names the target "
                                      "database unless --db is given, so name the authentication database with "
                                      "authSource= instead (mongodb://HOST/control?authSource=admin)",
                                      database)));
}

// Gives the names that the target holds and the restore also writes. It does not ask whether
// dropping is allowed: options.force is weighed in checkTarget, not here.
Result<std::vector<std::string>> namesToDrop(const RestoreOptions& options) {
  const Result<Selection> selection = Selection::of(options.archive->manifest(), options.selection);
  if (!selection) return fail(selection.error());
  Result<std::vector<std::string>> names = targetCollections(options);
  if (!names) return fail(names.error());
  // writes compares names after renaming. With users renamed to people, the target's people is
  // listed and its users is kept out, unless another selected collection lands on that name.
  std::erase_if(*names, [&](const std::string& name) { return !selection->writes(name); });
  std::ranges::sort(*names);
  return names;
}

// A whole restore goes through the key comparison even when its manifest lists no ciphertext
// collection; a subset does so only if it takes one.
bool needsKey(const Manifest& manifest, const Selection& selection) {
  return selection.whole() || !ciphertextHeld(manifest, selection).empty();
}

// The three checks that can refuse come before the leftover and excluded warnings, so a refused
// restore does not report those. planRestore runs this too, which means that a plan gives the same
// warnings and notes.
Status checkBeforeWriting(const RestoreOptions& options, const Manifest& manifest, const Selection& selection) {
  if (Status status = checkKey(options, manifest, selection); !status) return status;
  if (Status status = checkDocumentSize(options); !status) return status;
  if (Status status = checkTarget(options, selection); !status) return status;
  if (Status status = warnLeftovers(options, manifest, selection); !status) return status;
  // A subset leaves the target's other collections as they are, excluded ones too.
  if (selection.whole()) {
    if (Status status = warnExcluded(options, manifest); !status) return status;
  }
  // This does not yet mean success: reading the server's version comes next and can still fail.
  if (options.onChecked) options.onChecked();
  return warnVersionGap(options, manifest);
}

// The order of the cases matters. A key that is not needed ends the check first, then a missing
// fingerprint, then a missing key, and only then are two fingerprints compared.
Status checkKey(const RestoreOptions& options, const Manifest& manifest, const Selection& selection) {
  const std::vector<std::string> held = ciphertextHeld(manifest, selection);
  if (!needsKey(manifest, selection)) {
    // Without a recorded fingerprint no key would be demanded anyway, so there is nothing to tell
    // the operator.
    if (manifest.keyFingerprint) {
      options.note("the selected collections hold no ciphertext (only {} can), so no key is needed to restore them",
                   ciphertextCollectionNames());
    }
    return {};
  }
  // With nothing to compare against, the restore goes on with a warning, even when no key is given
  // at all.
  if (!manifest.keyFingerprint) {
    options.warn(
        "this archive carries no key fingerprint, so nothing here proves your KEY_ENCRYPTION_KEY "
        "opens its ciphertext");
    return {};
  }
  if (options.keyHex.empty()) {
    // Passing a mismatch over does not help here: there is no key to compare.
    return fail(Error(kErrNoKey).detail(
        "the archive records a key fingerprint, so a key is required: set KEY_ENCRYPTION_KEY, or "
        "KEY_ENCRYPTION_KEY_FILE to a file holding it, to the key the archive was made with"));
  }
  const Result<std::string> yours = fingerprintHex(options.keyHex);
  // A key that cannot be fingerprinted fails here, before ignoreKeyMismatch is looked at, so that
  // option does not excuse it.
  if (!yours) return fail(yours.error());
  if (*yours == *manifest.keyFingerprint) return {};
  if (options.ignoreKeyMismatch) {
    // Only a whole restore gets here with nothing held, because a subset without ciphertext has
    // already returned at needsKey.
    if (held.empty()) {
      options.warnRiskTaken(
          "proceeding past a key mismatch: this archive holds none of {}, so no ciphertext is restored",
          ciphertextCollectionNames());
    } else {
      options.warnRiskTaken("proceeding past a key mismatch: ciphertext in {} will be permanently unreadable",
                            fmt::join(held, ", "));
    }
    return {};
  }
  const std::string cost = held.empty()
                               ? std::string("though this archive holds no ciphertext")
                               : fmt::format("leaving the ciphertext in {} unreadable for good", fmt::join(held, ", "));
  return fail(Error(kErrKeyMismatch)
                  .detail(fmt::format("archive fingerprint {}, your key fingerprints as {}; set the key the archive "
                                      "was made with, or pass --ignore-key-mismatch to restore anyway, {}",
                                      *manifest.keyFingerprint, *yours, cost)));
}

// Works out the selection from the options again instead of taking the caller's. The server is
// asked for its limit only if the selected collections have a largest document to measure.
Status checkDocumentSize(const RestoreOptions& options) {
  const Result<Selection> selection = Selection::of(options.archive->manifest(), options.selection);
  if (!selection) return fail(selection.error());
  const std::optional<LargestDocument> largest = largestSelected(*options.archive, *selection);
  if (!largest) return {};
  const Result<std::int64_t> limit = mongo::maxBsonObjectSize(options.client);
  if (!limit) return fail(limit.error().context("inspect target"));
  return checkDocumentSize(largest, *limit);
}

// The limit is inclusive: at 16777216 bytes a document of exactly that size passes, and one of
// 16777217 is refused.
Status checkDocumentSize(const std::optional<LargestDocument>& largest, std::int64_t maxBsonObjectSize) {
  if (!largest || largest->bytes <= static_cast<std::uint64_t>(maxBsonObjectSize)) return {};
  return fail(Error(kErrWouldNotRestore)
                  .detail(fmt::format("document {} of {} is {} bytes, and the target takes documents of at most {} "
                                      "bytes (its maxBsonObjectSize)",
                                      largest->document, largest->collection, largest->bytes, maxBsonObjectSize)));
}

// For a whole restore any collection on the target is enough to refuse, even one the archive does
// not carry. For a subset only names it would write count, so restoring orders beside an existing
// users passes.
Status checkTarget(const RestoreOptions& options, const Selection& selection) {
  Result<std::vector<std::string>> names = targetCollections(options);
  if (!names) return fail(names.error());
  if (!selection.whole()) std::erase_if(*names, [&](const std::string& name) { return !selection.writes(name); });
  // Force passes here without counting anything, but the names have been listed by now, so a
  // target that cannot be read fails with force as well.
  if (names->empty() || options.force) return {};
  const Result<std::vector<std::string>> held = withCounts(options, std::move(*names));
  if (!held) return fail(held.error());
  if (!selection.whole()) {
    return fail(Error(kErrTargetNotEmpty)
                    .detail(fmt::format("{} already holds {} of the names this restore writes; pass --force "
                                        "--confirm-db {} to drop and reload those only, --rename them, or restore "
                                        "into another --db",
                                        options.database, fmt::join(*held, ", "), options.database)));
  }
  return fail(Error(kErrTargetNotEmpty)
                  .detail(fmt::format("{} holds {}; pass --force --confirm-db {} to drop and reload the "
                                      "collections the archive carries, or restore into another --db",
                                      options.database, fmt::join(*held, ", "), options.database)));
}

// For a subset, leaving the rest alone is what was asked, so it is a note; for a whole restore it
// is a warning. When called after checkTarget, a whole restore finds names here only under force,
// since otherwise they would have been refused.
Status warnLeftovers(const RestoreOptions& options, const Manifest& manifest, const Selection& selection) {
  Result<std::vector<std::string>> names = targetCollections(options);
  if (!names) return fail(names.error());
  if (!selection.whole()) {
    std::erase_if(*names, [&](const std::string& name) { return selection.writes(name); });
    if (names->empty()) return {};
    std::ranges::sort(*names);
    options.note("{} of {} are not written by this restore and are left as they are", fmt::join(*names, ", "),
                 options.database);
    return {};
  }
  if (manifest.collections) {
    std::erase_if(*names, [&](const std::string& name) {
      return std::ranges::any_of(*manifest.collections,
                                 [&](const CollectionEntry& entry) { return entry.name == name; });
    });
  }
  // The manifest keeps views in a list of their own, so without this second pass an archived view
  // would be reported as not carried.
  if (manifest.views) {
    std::erase_if(*names, [&](const std::string& name) {
      return std::ranges::find(*manifest.views, name) != manifest.views->end();
    });
  }
  if (names->empty()) return {};
  std::ranges::sort(*names);
  const bool one = names->size() == 1;
  options.warn(
      "{} already holds {} {}, which this archive does not carry: {} left untouched, beside the restored "
      "data",
      options.database, one ? "the collection" : "the collections", fmt::join(*names, ", "),
      one ? "it is" : "they are");
  return {};
}

Status warnExcluded(const RestoreOptions& options, const Manifest& manifest) {
  if (!manifest.excluded || manifest.excluded->empty()) return {};
  const Result<std::vector<std::string>> names = targetCollections(options);
  if (!names) return fail(names.error());
  // Those the target holds stay as they are, which warnLeftovers says.
  std::vector<std::string> absent;
  for (const std::string& name : *manifest.excluded) {
    // The second search drops repeats and keeps the first position: with a, b, a excluded and b on
    // the target, the warning names a once.
    if (std::ranges::find(*names, name) == names->end() && std::ranges::find(absent, name) == absent.end()) {
      absent.push_back(name);
    }
  }
  if (absent.empty()) return {};
  options.warn("this archive excluded {}; {} will not have those collections after the restore",
               fmt::join(absent, ", "), options.database);
  return {};
}

Status warnVersionGap(const RestoreOptions& options, const Manifest& manifest) {
  // An archive without a recorded version has nothing to compare, so the server is not asked.
  if (manifest.mongoServerVersion.empty()) return {};
  const Result<std::string> target = mongo::mongoServerVersion(options.client);
  if (!target) return fail(target.error());
  // Compares for equality, so older and newer targets both warn: 6.0.5 onto 6.2.1 is silent, 6.0.5
  // onto 7.0.1 is not.
  if (majorOf(manifest.mongoServerVersion) != majorOf(*target)) {
    options.warn("this archive came from MongoDB {} and you are restoring onto {}", manifest.mongoServerVersion,
                 *target);
  }
  return {};
}

// Without a full stop find gives npos, which substr takes as the whole text. The result points
// into the argument's characters, so they must outlive it.
std::string_view majorOf(std::string_view version) { return version.substr(0, version.find('.')); }

}  // namespace kelvane::backup
