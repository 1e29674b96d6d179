/*
 * Lists and removes backup's files through one directory descriptor, opened once and kept in fd_.
 * list reads the names, keeps those that parse as archive names, stats each and sorts the regular
 * files into finished and partial ones. remove takes an entry from such a listing and looks its
 * name up again under the same descriptor, so renaming the directory in between does not redirect
 * it. The stored path serves only for messages.
 */
#include "backup/archive_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <tuple>

#include "support/error/os_error.h"
#include "support/text/quote.h"

namespace kelvane::backup {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The finished archive's name in `fileName`, itself or before ".partial".
std::optional<ArchiveName> nameOf(std::string_view fileName, bool& partial) {
  // For "kelvane-backup-shop-20060102T150405Z.tar.gz.partial" this sets partial and parses what
  // stands before the suffix, giving database "shop".
  partial = fileName.ends_with(kPartialSuffix);
  if (partial) fileName.remove_suffix(kPartialSuffix.size());
  return parseArchiveName(fileName);
}

// The operands are swapped to sort descending; at equal times the file name that sorts later comes
// first.
bool newerFirst(const ArchiveFile& a, const ArchiveFile& b) {
  return std::tie(b.name.time, b.fileName) < std::tie(a.name.time, a.fileName);
}

}  // namespace

// Names come from the directory, not from the operator: a control character
// in one must not forge a line of the message.
std::string pathIn(std::string_view directory, std::string_view fileName) {
  if (directory.empty() || directory == ".") return escapeControls(fileName);
  return escapeControls(fmt::format("{}{}{}", directory, directory.ends_with('/') ? "" : "/", fileName));
}

Result<ArchiveDirectory> ArchiveDirectory::open(std::string path) {
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("open directory", path, errno));
  return ArchiveDirectory(std::move(fd), std::move(path));
}

Result<ArchiveListing> ArchiveDirectory::list(std::string_view database) const {
  // fdopendir takes over the descriptor it is given, and this one stays open
  // for remove.
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(osError("read directory", path_, errno));
  // Closing the stream closes the copy too. The copy shares its read position with fd_, so without
  // the rewind below a second list would start where the first one ended.
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    const int cause = errno;
    (void)::close(copy);  // the failure to report is fdopendir's
    return fail(osError("read directory", path_, cause));
  }
  ::rewinddir(dir.get());

  ArchiveListing listing;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(osError("read directory", path_, errno));
      break;
    }
    bool partial = false;
    std::optional<ArchiveName> name = nameOf(entry->d_name, partial);
    if (!name || (!database.empty() && name->database != database)) continue;
    struct stat info {};
    // A symbolic link is examined itself, not its target, so the regular file test below drops it.
    if (::fstatat(fd_.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was read, by a backup's clean-up or another prune
      return fail(osError("stat", pathIn(path_, entry->d_name), errno));
    }
    if (!S_ISREG(info.st_mode)) continue;
    ArchiveFile file{.fileName = entry->d_name,
                     .name = std::move(*name),
                     .bytes = static_cast<std::int64_t>(info.st_size),
                     .modified = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec))};
    (partial ? listing.partials : listing.archives).push_back(std::move(file));
  }
  std::ranges::sort(listing.archives, newerFirst);
  std::ranges::sort(listing.partials, newerFirst);
  return listing;
}

Status ArchiveDirectory::remove(const ArchiveFile& file) const {
  const std::string path = pathIn(path_, file.fileName);
  struct stat info {};
  // Unlike in list, a file that is already gone is an error here.
  if (::fstatat(fd_.get(), file.fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(osError("remove", path, errno));
  }
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("remove {}: no longer a regular file", path));
  if (::unlinkat(fd_.get(), file.fileName.c_str(), 0) != 0) return fail(osError("remove", path, errno));
  return {};
}

}  // namespace kelvane::backup
