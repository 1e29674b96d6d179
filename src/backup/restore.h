#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "backup/restore/restore_options.h"
#include "backup/restore/selection.h"
#include "support/error/error.h"

namespace kelvane::backup {

extern const Sentinel kErrKeyMismatch;     // "KEY_ENCRYPTION_KEY does not match the archive"
extern const Sentinel kErrTargetNotEmpty;  // "target database is not empty"
extern const Sentinel kErrIndexBuild;      // "index could not be built on the restored data"
extern const Sentinel kErrReservedTarget;  // "the server's own databases are never a restore's target"

// How far the restore got with one collection or view of the target.
enum class RestoreState {
  kDropped,    // the target's collection of this name was dropped, nothing made in its place
  kCreated,    // created empty; its documents were not loaded
  kPartial,    // created and partly loaded, or loaded without all of its indexes
  kCompleted,  // every document loaded and every index built
};

// One collection or view as the restore left it in the target.
struct RestoredCollection {
  std::string name;                            // in the target
  std::int64_t documents = 0;                  // inserted, as the server counted them
  int indexes = 0;                             // built
  std::vector<std::string> indexesNotBuilt{};  // archived, and refused by the target: the collection is partial
  bool view = false;
  RestoreState state = RestoreState::kCompleted;
  bool dropped = false;      // a collection of this name was there and was dropped first
  std::string archivedAs{};  // the archived name, when restored under another
  friend bool operator==(const RestoredCollection&, const RestoredCollection&) = default;
};

// Refuses the server's own databases (admin, local, config) as a target:
// what the connection string's path names when it was meant as the
// authentication database.
Status checkTargetName(std::string_view database);

// Whether a restore of `selection` needs the key the archive was made with:
// it takes the whole archive, or a collection that can hold ciphertext (one
// the live probe reads). Only then does a restore check the key.
bool needsKey(const Manifest& manifest, const Selection& selection);

// The target's collections and views that a forced restore drops before
// loading: those holding a name it writes. Reads the target, nothing else.
Result<std::vector<std::string>> namesToDrop(const RestoreOptions& options);

// Checks the key and the target, gives the warnings, then goes forward
// through the archive creating and loading each collection, several at once
// (each before its indexes), and then recreates the views.
// `changed` receives every collection and view the restore changed, in the
// order it reached them, and each entry is kept up to date as it goes: after
// a failure it is the whole truth of what the target now holds of the
// archive. Nothing is rolled back, except that a collection the restore
// created and could put nothing into is dropped again, so a refusal at the
// first batch leaves no empty collection behind.
Status restore(const RestoreOptions& options, std::vector<RestoredCollection>& changed);

// What a restore would do with a name it writes, the target as it stands.
enum class PlannedAction {
  kCreate,         // the target holds nothing of this name
  kDropAndReload,  // it holds one, which --force drops before loading
  kRefused,        // it holds one, and without --force the restore refuses
};

// What the target's collection or view of a name holds, set against what
// the archive holds for that name.
enum class TargetContent {
  kIdentical,  // as archived: the documents in natural order (count, size, SHA-256), or a view's definition
  kReordered,  // the archived documents, each as it is, in another natural order
  kDiffers,
};

// The target's collection or view of a name a restore writes.
struct TargetHolding {
  bool view = false;
  std::int64_t documents = 0;  // read back, now
  std::int64_t bytes = 0;
  TargetContent content = TargetContent::kDiffers;
  // Of those documents: whose _id the archive holds with other content, and
  // whose _id it does not hold at all, which the restore would lose.
  std::int64_t documentsChanged = 0;
  std::int64_t documentsLost = 0;
};

// One name of the selection, under the name the restore gives it.
struct PlannedName {
  std::string name;          // in the target
  std::string archivedAs{};  // the archived name, when restored under another
  bool view = false;
  PlannedAction action = PlannedAction::kCreate;
  // Archived: documents, their BSON bytes, index specifications; 0 for a view.
  std::int64_t documents = 0;
  std::int64_t bytes = 0;
  std::int64_t indexes = 0;
  std::optional<TargetHolding> target{};  // none when the target holds nothing of this name
};

// A collection or view of the target the restore would leave as it is.
struct UntouchedName {
  std::string name;
  bool view = false;
};

// What a restore would do to the target, as a dry run read it.
struct RestorePlan {
  bool made = false;                     // the target was read, and what follows is the whole plan
  std::vector<PlannedName> names;        // the selection's, in its order
  std::vector<UntouchedName> untouched;  // in ascending bytewise order

  // Over every name: the target's documents the restore would put back as
  // archived, and those it would lose.
  std::int64_t documentsChanged() const;
  std::int64_t documentsLost() const;
};

// A restore's dry run: the restore's own checks, in its order, with their
// warnings, up to its first write; then the target read, and only read, for
// `plan`: each name the restore writes with what it would do, and what the
// target now holds of it (read back once in natural order, hashed against
// the manifest and each document matched by _id to the archived ones), and
// what it would leave untouched. Nothing is written, anywhere. onProgress is
// told the documents of the target read so far, collection by collection.
// Returns what the restore would return before its first write; a refusal of
// the key, a document's size or the target still fills the plan, and any
// other failure leaves it unmade.
Status planRestore(const RestoreOptions& options, RestorePlan& plan);

}  // namespace kelvane::backup
