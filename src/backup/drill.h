#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "support/error/cancel.h"
#include "support/error/error.h"

namespace kelvane::backup {

extern const Sentinel kErrScratchExists;    // "the scratch database exists already"
extern const Sentinel kErrScratchReserved;  // "the scratch database is one the server keeps for itself"
extern const Sentinel kErrScratchNotOurs;   // "the scratch database no longer holds this drill's claim"
extern const Sentinel kErrScratchLeft;      // "the scratch database is left in place"

// What a drill is given. The clients and the archive are borrowed.
struct DrillOptions {
  mongoc_client_t* client = nullptr;
  mongoc_client_pool_t* pool = nullptr;  // lends the restore's insert workers their clients
  ArchiveReader* archive = nullptr;
  // The scratch database: a drill claims it (refusing one that exists),
  // restores into it and drops it at the end if it still holds the claim,
  // and touches no other.
  std::string database;
  bool keep = false;  // leave the scratch database in place
  // The collections and views rehearsed, as a restore's --include and
  // --exclude take them; each is restored under its archived name, so
  // renames are not a drill's. Empty, the whole archive.
  SelectionRules selection{};
  std::string keyText;      // KEY_ENCRYPTION_KEY, trimmed; may be empty
  bool allowNoKey = false;  // as verify's: an archive and a key text that both name no key pass
  // As the restore's: warnings, stop requests and progress of the loading.
  std::function<void(std::string_view)> onWarning;
  StopHook stopRequested;
  std::function<void(std::string_view collection, std::int64_t documents)> onProgress;
  // Told true once the scratch database is claimed, and false once it is
  // dropped: while it is held, a run ended by force leaves it behind.
  std::function<void(bool held)> onClaim;
};

// How one collection, or view, came back.
struct DrilledCollection {
  std::string name;
  bool view = false;
  // Compared as a set of documents, field order aside: the server keeps
  // neither the bytes nor the order of such a collection (time series).
  bool asSet = false;
  std::int64_t documents = 0;  // read back
  std::int64_t bytes = 0;      // read back, in natural order
  std::string sha256{};        // of those bytes; empty when compared as a set
  bool contentMatched = false;
  bool indexesMatched = false;
  bool optionsMatched = false;

  bool passed() const { return contentMatched && indexesMatched && optionsMatched; }
};

// What a drill found. The problems are every finding that stands against the
// archive, the key's and the probe's (from verify) first.
struct DrillReport {
  std::string database;
  Selection selection{};  // what was rehearsed, once the rules met the archive
  bool kept = false;
  bool claimed = false;   // the scratch database was made and claimed by this run
  bool dropped = false;   // and dropped again
  bool restored = false;  // the restore ran to its end
  bool written = false;   // the restore made anything in the scratch database
  std::optional<Error> restoreFailure;
  std::chrono::duration<double> restoreTime{};
  std::int64_t documents = 0;  // inserted by the restore
  std::vector<DrilledCollection> collections;
  VerifyReport verify;  // the key, and the live probe against the restored data
  // The selection takes a collection that can hold ciphertext, or the whole
  // archive. When it does not, a restore needs no key, and the drill neither
  // judges the key nor probes: `verify` holds the fingerprints alone.
  bool keyNeeded = true;
  // The probe looked through the restored database: it was restored, holds
  // something, and there was a key to probe with.
  bool probeSearched = false;
  std::vector<std::string> problems;

  bool passed() const { return problems.empty(); }
  double documentsPerSecond() const;
};

// The default scratch database: the archive's database name with "_drill_",
// the UTC time and eight random hex digits appended
// ("control_drill_20261231T020000Z_1f0c9a2e"), the archive's name shortened
// so that the whole stays within the server's limit. Two runs of one second
// part by the random digits; were they to meet, the claim refuses the second.
std::string drillDatabaseName(std::string_view archived, std::chrono::system_clock::time_point now);

// Claims the scratch database, restores the archive (or the selection of
// it) into it, reads each collection restored back in natural order and
// compares it with the manifest (count, size, SHA-256), compares its
// indexes and options with the archive's, runs the live key probe against
// the restored data, and drops the scratch database on every way out unless
// told to keep it. A restore the server
// refuses is a finding; an error means the drill was cut short (an
// interrupt, a server gone, a scratch database that exists, a selection
// that does not fit the archive, refused before the claim). `report` is
// kept true as the drill goes, so after an error it still says whether the
// scratch database was claimed and dropped; an error that leaves it in place
// holds kErrScratchLeft and names it.
Status drill(const DrillOptions& options, DrillReport& report);

}  // namespace kelvane::backup
