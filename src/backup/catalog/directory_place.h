#pragma once

#include <string>
#include <string_view>

#include "backup/place.h"
#include "support/io/unique_fd.h"

namespace kelvane::backup {

// A directory of archives, held open by a descriptor, so that what is listed,
// read, written and removed is in the directory that was opened, whatever
// happens to its path meanwhile. An archive is written under its name with
// ".partial" appended and renamed, never over another, once complete.
class DirectoryPlace : public Place {
 public:
  // "" is the working directory here; openPlace refuses it before.
  static Result<std::unique_ptr<DirectoryPlace>> open(std::string path);

  const std::string& label() const override { return path_; }
  std::string pathOf(std::string_view fileName) const override;
  Result<ArchiveListing> list(std::string_view database = {}) const override;
  Result<std::unique_ptr<ReadableFile>> open(std::string_view fileName) const override;
  Result<std::unique_ptr<PendingArchive>> create(std::string_view fileName) override;
  Status remove(const ArchiveFile& file) const override;
  std::filesystem::path spillDirectory() const override;

 private:
  DirectoryPlace(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;  // O_PATH: listing opens the directory for reading afresh
  std::string path_;
};

}  // namespace kelvane::backup
