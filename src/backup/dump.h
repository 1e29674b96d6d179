#pragma once

#include <mongoc/mongoc.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/archive/spilling_buffer.h"
#include "backup/archive_writer.h"
#include "backup/manifest.h"
#include "mongo/server_version.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/io/byte_sink.h"

namespace kelvane::backup {

class CollectionReader;

// How a caller follows a dump and stops it.
struct DumpWatch {
  // Asked before each document; a stop ends the dump with kErrInterrupted.
  StopHook stopRequested{};
  // Told after each document read the collection's documents and bytes so far.
  std::function<void(std::string_view collection, std::int64_t documents, std::int64_t bytes)> onProgress{};
};

extern const Sentinel kErrUnarchivableName;  // "collection cannot be archived"
extern const Sentinel kErrEmptyDatabase;     // "database holds no collections"
extern const Sentinel kErrNothingLeft;       // "nothing left to back up"

// What the backup command hands to dump. The client and the sink are
// borrowed: dump neither disconnects the one nor closes the other.
struct DumpOptions {
  mongoc_client_t* client = nullptr;
  std::string database;
  std::vector<std::string> exclude;  // exact names, recorded as given
  std::string keyHex;                // empty when no key is set
  bool allowNoKey = false;
  // Read every collection at one cluster time where the server offers it;
  // off, each is read as it stands when its find runs.
  bool snapshot = true;
  // Write an archive of nothing when the database holds no collections at all,
  // which is otherwise taken for a mistyped name, or when `exclude` leaves
  // none.
  bool allowEmpty = false;
  std::string toolVersion;
  ByteSink& out;
  unsigned threads = 1;  // that compress the archive
  // The single zlib stream whatever `threads` says, for readers that must
  // see the archive exactly as one thread writes it.
  bool singleStream = false;
  int level = kDefaultLevel;  // gzip's, 1 (fastest) to 9 (smallest)
  DumpWatch watch{};
  // Where a collection too large to hold in memory waits for its member to be
  // written (the archive's own directory, so that it takes no other disk);
  // empty for the system's temporary directory.
  std::filesystem::path spillDirectory{};
  std::size_t spillThreshold = SpillingBuffer::kSpillThreshold;  // lowered by tests
  // Receives each warning, one text without a line break; absent drops them.
  std::function<void(std::string_view)> onWarning = {};

  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    if (onWarning) onWarning(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Writes every collection of the database not excluded, in ascending bytewise
// name order, then the definitions of its views, into one archive on `out`,
// and returns the manifest it closed the archive with. The server's own
// system.* collections are left out. Every name is checked as a reader will
// check it before anything is written. After a failure whatever reached `out`
// stays there.
Result<Manifest> dump(const DumpOptions& opts);

// The fingerprint of the key in hand, nothing when a dump without one is
// allowed, or the reason the dump may not run: asked before connecting too,
// as it needs nothing but the key.
Result<std::optional<std::string>> dumpFingerprint(std::string_view keyHex, bool allowNoKey);

// One collection's options (when it has any), documents, then indexes, into
// the archive. Documents past `spillThreshold` bytes wait in a file in
// `spillDirectory`.
Result<CollectionEntry> dumpCollection(ArchiveWriter& writer, CollectionReader& reader, mongoc_database_t* database,
                                       const std::string& name, const std::filesystem::path& spillDirectory,
                                       std::size_t spillThreshold, std::string_view optionsJson = {},
                                       const DumpWatch& watch = {});
Status dumpIndexes(ArchiveWriter& writer, mongoc_database_t* database, const std::string& name);

// The collection's index specifications as the index member holds them: one
// JSON array of relaxed Extended JSON documents, in the server's order.
Result<std::string> indexSpecsJson(mongoc_collection_t* collection, const std::string& name);

}  // namespace kelvane::backup
