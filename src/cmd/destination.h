#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/error/error.h"
#include "support/io/byte_sink.h"

namespace kelvane::cmd {

// A finished archive, or one being written, holds the name a backup would
// take; it is never replaced.
extern const Sentinel kErrArchiveExists;  // "archive already exists"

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
  std::string label;                  // "stdout", or the final path
  std::filesystem::path directory{};  // that holds the archive; empty when streaming
};

// "-" streams to standard output; anything else names the directory that
// receives the archive under backup::archiveName.
Result<BackupDestination> backupDestination(std::string_view out, std::string_view database);

// The mistakes in --out that can be told before connecting: an empty value,
// a directory that is not there, and an archive about to fill the screen.
Status checkOut(std::string_view out, bool stdoutIsTerminal);

}  // namespace kelvane::cmd
