#pragma once

#include <ostream>
#include <string>

#include "backup/archive_reader.h"
#include "backup/place.h"
#include "console/progress.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// How a command reads its archive.
enum class ArchiveReads {
  kOnce,   // the check is all: standard input is read as it comes
  kTwice,  // a restore reads the collections again after the check
};

// Opens the ARCHIVE argument for a command, stopped by an interrupt; "-" is
// standard input. Read twice, standard input (or a named pipe) is copied,
// while the checking pass reads it, to an unnamed file in the temporary
// directory, which holds the compressed bytes only and goes with the process
// however it ends. The bytes checked of the archive's size show on
// `progress`, erased when done. An s3:// prefix (a key that is empty or
// ends in "/") means the newest archive under it.
Result<backup::ArchiveReader> openArchive(const std::string& argument, ArchiveReads reads, console::Progress& progress,
                                          const backup::PlaceOptions& places = {});

// A place's hooks for a command: the run's stop requests, and warnings
// (a request to object storage tried again) on `err`, one whole line at a
// time whichever thread gives them.
backup::PlaceOptions placeOptions(std::ostream& err);

}  // namespace kelvane::cmd
