#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The file names backup gives its archives, written and read in this one
// place, so that list and prune recognise exactly what backup leaves.
namespace kelvane::backup {

// Appended to an archive's name while it is being written.
inline constexpr std::string_view kPartialSuffix = ".partial";

// "kelvane-backup-<database>-<time>.tar.gz", the time in UTC as
// 20060102T150405Z, to the second.
std::string archiveName(std::string_view database, std::chrono::system_clock::time_point t);

// What a finished archive's name says.
struct ArchiveName {
  std::string database;
  std::chrono::sys_seconds time;
};

// The database and time of a name archiveName writes; nothing for any other
// name, including a ".partial" one and a date that does not exist.
std::optional<ArchiveName> parseArchiveName(std::string_view fileName);

}  // namespace kelvane::backup
