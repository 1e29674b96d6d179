#pragma once

#include <cstdint>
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

}  // namespace kelvane::backup
