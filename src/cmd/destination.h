#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backup/place.h"
#include "support/error/error.h"
#include "support/io/byte_sink.h"

namespace kelvane::cmd {

// Where an archive being written ends up. Destroying one that was not
// committed cleans it up, so that no way out leaves a half-written archive.
class Destination {
 public:
  virtual ~Destination() = default;
  // Discards an archive that was not committed; never fails.
  virtual void cleanup() = 0;
  // Makes a complete archive final.
  virtual Status commit() = 0;
  // The stream the archive is written into.
  virtual ByteSink& out() = 0;
};

struct BackupDestination {
  std::unique_ptr<Destination> dest;
  std::string label;                  // "stdout", or the archive's path in its place
  std::filesystem::path directory{};  // for the spill files of the dump; empty for the system's temporary directory
};

// "-" streams to standard output; anything else names the place (a
// directory) that receives the archive under backup::archiveName. A name
// taken is kErrArchiveExists (backup/place.h).
Result<BackupDestination> backupDestination(std::string_view out, std::string_view database,
                                            const backup::PlaceOptions& options = {});

// The mistakes in --out that can be told before connecting: an empty value,
// a place that is not there, and an archive about to fill the screen.
Status checkOut(std::string_view out, bool stdoutIsTerminal, const backup::PlaceOptions& options = {});

}  // namespace kelvane::cmd
