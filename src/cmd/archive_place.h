#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/place.h"
#include "support/error/error.h"

// The places the commands are given (a DIR, or an ARCHIVE that names a
// directory), and the archives they pick from them.
namespace kelvane::cmd {

// The place a DIR argument names. An empty one, what an unset variable in a
// scheduler's script gives, is refused: it would stand for the working
// directory of whoever runs the command.
Result<std::unique_ptr<backup::Place>> openDirArgument(std::string_view dir, const backup::PlaceOptions& options = {});

// Whether the time in an archive's name is still to come (a clock set
// wrong): such an archive says nothing about how fresh a place's backups are.
bool datedInFuture(const backup::ArchiveFile& file, std::chrono::sys_seconds now);

// "warning: X is dated in the future (…), …": one line per such archive,
// without the newline.
std::vector<std::string> futureWarnings(const backup::Place& place, const std::vector<backup::ArchiveFile>& archives,
                                        std::chrono::sys_seconds now, std::string_view consequence);

// The databases of `archives`, in the order they first appear.
std::vector<std::string> databasesOf(const std::vector<backup::ArchiveFile>& archives);

// Whether a place holding archives of several databases gives them all.
enum class AnyDatabase : bool { kNo, kYes };

// The archives of a place that a command reads: of `sourceDb`, or of the
// one database the place holds archives of (of every one, with
// AnyDatabase::kYes); newest first. An error names the databases when there
// are several and `sourceDb` is empty or not among them, and says so when
// the place holds no archive.
Result<std::vector<backup::ArchiveFile>> archivesToRead(const backup::Place& place, std::string_view sourceDb,
                                                        AnyDatabase any = AnyDatabase::kNo);

}  // namespace kelvane::cmd
