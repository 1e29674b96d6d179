#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "backup/archive_reader.h"
#include "backup/place.h"
#include "cli/command.h"
#include "console/progress.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// A long help text with the paragraph that says what ARCHIVE may be after
// `before`, and `after` following it: every command that reads an archive
// tells it in the same words.
inline std::string withArchiveHelp(std::string_view before, std::string_view after = {}) {
  std::string text(before);
  text +=
      "\n\nARCHIVE is an archive file, a directory (its newest archive), or - for\n"
      "standard input. A directory stands for its newest complete archive, by\n"
      "the time in the name, of the one database it holds archives of (of\n"
      "--source-db NAME when it holds several); the file chosen is named on\n"
      "standard error.";
  if (!after.empty()) text.append("\n\n").append(after);
  return text;
}

// How a command reads its archive.
enum class ArchiveReads {
  kOnce,   // the check is all: standard input is read as it comes
  kTwice,  // a restore reads the collections again after the check
};

// What an ARCHIVE argument stands for: "-" (standard input), a pipe, an
// archive of a place, or, for a place itself (a directory, an s3://
// prefix), its newest complete archive.
struct ArchiveArgument {
  std::string argument{};                  // as given
  std::string name{};                      // what messages call the archive: the file chosen, "standard input"
  bool standardInput = false;              // "-"
  std::shared_ptr<backup::Place> place{};  // null for a stream
  std::string fileName{};                  // in `place`
  std::string chosenFrom{};                // the directory, when one stood for the archive
  std::string database{};                  // whose newest archive was chosen

  // What a JSON document calls the archive: the argument as given, or the
  // file a directory stood for.
  const std::string& reported() const { return chosenFrom.empty() ? argument : name; }
};

// What --source-db does to an ARCHIVE that is no directory.
enum class SourceDbElsewhere {
  kRefused,     // the one archive of a command: the flag was meant for it
  kPassedOver,  // one of two sides (diff), either of which may be the directory
};

// Resolves ARCHIVE. A directory stands for its newest complete archive, by
// the time in the name (the order list and prune use), of the one database
// it holds archives of, or of `sourceDb` when it holds several; an empty
// one, several databases without `sourceDb`, or `sourceDb` not among them
// are errors that say what it holds. `sourceDb` with anything but a
// directory is refused, or passed over as `elsewhere` says.
Result<ArchiveArgument> resolveArchive(const std::string& argument, std::string_view sourceDb = {},
                                       const backup::PlaceOptions& places = {},
                                       SourceDbElsewhere elsewhere = SourceDbElsewhere::kRefused);

// An archive of a place, by its listing entry.
ArchiveArgument archiveIn(std::shared_ptr<backup::Place> place, const backup::ArchiveFile& file);

// "reading X, the newest archive of database "d" in DIR", for standard error.
std::string choiceNote(const ArchiveArgument& archive);

// resolveArchive, and the note on standard error, unless quiet, when a
// directory stood for the archive.
Result<ArchiveArgument> chooseArchive(const cli::CommandEnv& env, const std::string& argument,
                                      std::string_view sourceDb, bool quiet,
                                      SourceDbElsewhere elsewhere = SourceDbElsewhere::kRefused);

// A place's hooks for a command: the run's stop requests, and warnings
// (a request to object storage tried again) on `err`, one whole line at a
// time whichever thread gives them.
backup::PlaceOptions placeOptions(std::ostream& err);

// The flag that picks the database of a directory holding several; `operands`
// names the arguments it applies to, as the help speaks of them.
void addSourceDbFlag(CLI::App& app, std::string& into, std::string_view operands = "ARCHIVE");

// Opens the archive for a command, stopped by an interrupt. Read twice, a
// stream is copied, while the checking pass reads it, to an unnamed file in
// the temporary directory, which holds the compressed bytes only and goes
// with the process however it ends. The bytes checked of the archive's size
// show on `progress`, erased when done.
Result<backup::ArchiveReader> openArchive(const ArchiveArgument& archive, ArchiveReads reads,
                                          console::Progress& progress);

}  // namespace kelvane::cmd
