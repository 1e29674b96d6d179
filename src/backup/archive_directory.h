#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_name.h"
#include "support/error/error.h"
#include "support/io/unique_fd.h"

namespace kelvane::backup {

// A file in an archive directory whose name backup gives: a finished archive,
// or one still being written (or left behind) under its ".partial" name.
struct ArchiveFile {
  std::string fileName;
  ArchiveName name;  // of the finished archive, for a ".partial" too
  std::int64_t bytes = 0;
  std::chrono::sys_seconds modified;
};

// What a directory holds of backup's files, each list newest first by the
// time in the name (then by file name), the database breaking no ties.
struct ArchiveListing {
  std::vector<ArchiveFile> archives;
  std::vector<ArchiveFile> partials;
};

// A directory of archives, held open so that what is removed is the entry
// that was listed, in the directory that was listed, whatever happens to the
// path meanwhile.
class ArchiveDirectory {
 public:
  static Result<ArchiveDirectory> open(std::string path);

  // The regular files named as backup names them, of `database` alone when
  // one is named; everything else (other names, directories, symbolic links)
  // is left out. Reads names and one stat per matching name, never a file's
  // contents.
  Result<ArchiveListing> list(std::string_view database = {}) const;

  // Removes the file listed, and only if it is still a regular file.
  Status remove(const ArchiveFile& file) const;

  const std::string& path() const { return path_; }

 private:
  ArchiveDirectory(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

// The path of `file` in the directory at `directory`, for messages.
std::string pathIn(std::string_view directory, std::string_view fileName);

}  // namespace kelvane::backup
