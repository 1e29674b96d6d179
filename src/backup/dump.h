#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/manifest.h"
#include "mongo/server_version.h"
#include "support/byte_sink.h"
#include "support/cancel.h"
#include "support/error.h"

namespace kelvane::backup {

// How a caller follows a dump and stops it.
struct DumpWatch {
  // Asked before each document; a stop ends the dump with kErrInterrupted.
  StopHook stopRequested{};
  // Told after each document read the collection's documents and bytes so far.
  std::function<void(std::string_view collection, std::int64_t documents, std::int64_t bytes)> onProgress{};
};

// What the backup command hands to dump. The client and the sink are
// borrowed: dump neither disconnects the one nor closes the other.
struct DumpOptions {
  mongoc_client_t* client = nullptr;
  std::string database;
  std::vector<std::string> exclude;  // exact names, recorded as given
  std::string keyHex;                // empty when no key is set
  bool allowNoKey = false;
  std::string toolVersion;
  ByteSink& out;
  unsigned threads = 1;  // that compress the archive
  DumpWatch watch{};
  // Where a collection too large to hold in memory waits for its member to be
  // written (the archive's own directory, so that it takes no other disk);
  // empty for the system's temporary directory.
  std::filesystem::path spillDirectory{};
  std::size_t spillThreshold = SpillingBuffer::kSpillThreshold;  // lowered by tests
};

// Writes every collection of the database not excluded, in ascending bytewise
// name order, into one archive on `Out`, and returns the manifest it closed
// the archive with. After a failure whatever reached `Out` stays there.
Result<Manifest> dump(const DumpOptions& opts);

// The fingerprint of the key in hand, nothing when a dump without one is
// allowed, or the reason the dump may not run.
Result<std::optional<std::string>> dumpFingerprint(const DumpOptions& opts);

// One collection's documents, then its indexes, into the archive.
// Documents past `spillThreshold` bytes wait in a file in `spillDirectory`.
Result<CollectionEntry> dumpCollection(Writer& writer, mongoc_database_t* database, const std::string& name,
                                       const std::filesystem::path& spillDirectory, std::size_t spillThreshold,
                                       const DumpWatch& watch = {});
Status dumpIndexes(Writer& writer, mongoc_database_t* database, const std::string& name);

// The collection's index specifications as the index member holds them: one
// JSON array of relaxed Extended JSON documents, in the server's order.
Result<std::string> indexSpecsJson(mongoc_collection_t* collection, const std::string& name);

}  // namespace kelvane::backup
