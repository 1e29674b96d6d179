#include "backup/catalog/directory_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "support/error/os_error.h"
#include "support/io/descriptor_file.h"
#include "support/io/fd_sink.h"
#include "support/io/rename_no_replace.h"
#include "support/text/quote.h"

namespace kelvane::backup {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The finished archive's name in `fileName`, itself or before ".partial".
std::optional<ArchiveName> nameOf(std::string_view fileName, bool& partial) {
  partial = fileName.ends_with(kPartialSuffix);
  if (partial) fileName.remove_suffix(kPartialSuffix.size());
  return parseArchiveName(fileName);
}

// A file's device and inode, and the time its inode last changed, to the
// nanosecond: an inode freed by a removal is often given at once to the
// next file made, which differs from it in that time.
std::string identityOf(const struct stat& info) {
  return fmt::format("{}:{}:{}.{}", static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

// `directory` joined with `name`, without repeated separators or "."
// components; an empty directory or "." gives the bare name. ".." stays, since
// resolving it without the file system would be wrong across symbolic links.
std::string joinNormalised(std::string_view directory, std::string_view name) {
  std::string joined = directory.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= directory.size()) {
    const std::size_t end = std::min(directory.find('/', start), directory.size());
    const std::string_view component = directory.substr(start, end - start);
    if (!component.empty() && component != ".") {
      joined += component;
      joined += '/';
    }
    start = end + 1;
  }
  joined += name;
  return joined;
}

// Names are to the second, so two backups of one database in the same second
// want the same one; the earlier archive is what an operator may rely on.
Status syncDirectory(int directory, const std::string& label) {
  const UniqueFd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("sync", label, errno));
  if (::fsync(fd.get()) != 0) return fail(osError("sync", label, errno));
  return {};
}

// Written under `tmp` and renamed to `final` only when complete, so that the
// final name never shows a half-written archive.
class PendingFile : public PendingArchive {
 public:
  PendingFile(int directory, std::string directoryLabel, UniqueFd f, std::string tmp, std::string final)
      : directory_(directory),
        directoryLabel_(std::move(directoryLabel)),
        f_(std::move(f)),
        tmp_(std::move(tmp)),
        final_(std::move(final)),
        sink_(f_.get(), tmp_) {}
  ~PendingFile() override { discardFile(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  ByteSink& out() override { return sink_; }

  // The archive must survive a power cut once reported as written: its bytes
  // reach the disk before the rename, and the rename before success.
  Status publish() override {
    if (published_) return {};
    if (::fsync(f_.get()) != 0) return fail(osError("sync", tmp_, errno));
    struct stat info {};
    if (::fstat(f_.get(), &info) != 0) return fail(osError("stat", tmp_, errno));
    identity_ = identityOf(info);
    if (const int cause = f_.close(); cause != 0) return fail(osError("close", tmp_, cause));
    if (Status renamed = renameNoReplace(tmp_, final_); !renamed) {
      if (renamed.error().is(kErrNameTaken)) return fail(archiveExistsError(final_));
      return fail(renamed.error().context("rename " + tmp_));
    }
    published_ = true;
    return syncDirectory(directory_, directoryLabel_);
  }

  void discard() override { discardFile(); }

  std::filesystem::path scratchPath() const override {
    return published_ ? std::filesystem::path() : std::filesystem::path(tmp_);
  }

 private:
  // Not virtual, so that the destructor reaches this very code. The name is
  // unlinked only while it is still this file's: an interrupt may have
  // removed it first, and another backup made a new one since.
  void discardFile() {
    if (published_ || discarded_) return;
    discarded_ = true;
    struct stat mine {};
    const bool open = f_.get() >= 0 && ::fstat(f_.get(), &mine) == 0;
    const std::string identity = open ? identityOf(mine) : identity_;
    (void)f_.close();
    struct stat there {};
    if (!identity.empty() && ::lstat(tmp_.c_str(), &there) == 0 && identityOf(there) == identity) {
      (void)::unlink(tmp_.c_str());
    }
  }

  int directory_;  // the place's, which outlives its pending archives
  std::string directoryLabel_;
  UniqueFd f_;
  std::string tmp_;
  std::string final_;
  FdSink sink_;
  std::string identity_;  // of the file, once closed
  bool published_ = false;
  bool discarded_ = false;
};

}  // namespace

Result<std::unique_ptr<DirectoryPlace>> DirectoryPlace::open(std::string path) {
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int cause = errno;
    if (cause == ENOENT) {
      return fail(Error(kErrNoSuchPlace).rewritten(fmt::format("directory {} does not exist", quote(path))));
    }
    if (cause == ENOTDIR)
      return fail(Error(kErrNoSuchPlace).rewritten(fmt::format("{} is not a directory", quote(path))));
    return fail(osError("open directory", path, cause));
  }
  return std::unique_ptr<DirectoryPlace>(new DirectoryPlace(std::move(fd), std::move(path)));
}

// Names come from the directory, not from the operator: a control character
// in one must not forge a line of the message.
std::string DirectoryPlace::pathOf(std::string_view fileName) const {
  return escapeControls(joinNormalised(path_, fileName));
}

Result<ArchiveListing> DirectoryPlace::list(std::string_view database) const {
  // Opened afresh for reading: the place's own descriptor only finds files.
  const int reading = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reading < 0) return fail(osError("read directory", path_, errno));
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(reading));
  if (!dir) {
    const int cause = errno;
    (void)::close(reading);  // the failure to report is fdopendir's
    return fail(osError("read directory", path_, cause));
  }

  ArchiveListing listing;
  while (true) {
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
    if (::fstatat(fd_.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was read, by a backup's clean-up or another prune
      return fail(osError("stat", pathOf(entry->d_name), errno));
    }
    if (!S_ISREG(info.st_mode)) continue;
    ArchiveFile file{.fileName = entry->d_name,
                     .name = std::move(*name),
                     .bytes = static_cast<std::int64_t>(info.st_size),
                     .modified = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec)),
                     .identity = identityOf(info)};
    (partial ? listing.partials : listing.archives).push_back(std::move(file));
  }
  sortNewestFirst(listing);
  return listing;
}

// An archive named by the operator is opened as named, through a symbolic
// link too; only what is no regular file is refused.
Result<std::unique_ptr<ReadableFile>> DirectoryPlace::open(std::string_view fileName) const {
  const std::string path = pathOf(fileName);
  UniqueFd file(::openat(fd_.get(), std::string(fileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    const int cause = errno;
    if (cause == ENOENT) return fail(Error(kErrNoSuchArchive).rewritten(pathError(path, cause).text()));
    return fail(pathError(path, cause));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(pathError(path, errno));
  // Opening a directory succeeds; reading it is what fails, and that is no
  // fault of the archive's format.
  if (S_ISDIR(info.st_mode)) return fail(pathError(path, EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{}: not a regular file", path));
  return std::unique_ptr<ReadableFile>(
      std::make_unique<DescriptorFile>(std::move(file), path, static_cast<std::uint64_t>(info.st_size)));
}

Result<std::unique_ptr<PendingArchive>> DirectoryPlace::create(std::string_view fileName) {
  const std::string final = joinNormalised(path_, fileName);
  const std::string tmp = final + std::string(kPartialSuffix);
  // Checked before the archive is written so that it is not spent on a name
  // that is taken; publish checks again, as only the kernel can.
  struct stat taken {};
  if (::fstatat(fd_.get(), std::string(fileName).c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(archiveExistsError(final));
  }
  const std::string tmpName = std::string(fileName) + std::string(kPartialSuffix);
  UniqueFd f(::openat(fd_.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.get() < 0 && errno == EEXIST) {
    return fail(Error(kErrArchiveExists)
                    .rewritten(fmt::format("archive {} is being written: {} exists, from another backup of the same "
                                           "database started in the same second",
                                           quote(final), quote(tmp))));
  }
  if (f.get() < 0) return fail(osError("create", tmp, errno));
  return std::unique_ptr<PendingArchive>(std::make_unique<PendingFile>(fd_.get(), path_, std::move(f), tmp, final));
}

// A name can be given to another file between the listing and now (a
// backup's new archive, a file an operator put back): only the very file
// listed is removed. Between the last look and the unlink nothing in this
// process can do better; the window is as short as two system calls.
Status DirectoryPlace::remove(const ArchiveFile& file) const {
  const std::string path = pathOf(file.fileName);
  struct stat info {};
  if (::fstatat(fd_.get(), file.fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    const int cause = errno;
    if (cause == ENOENT) return fail(Error(kErrNoSuchArchive).rewritten(osError("remove", path, cause).text()));
    return fail(osError("remove", path, cause));
  }
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("remove {}: no longer a regular file", path));
  if (identityOf(info) != file.identity) {
    return fail(Error(kErrArchiveReplaced)
                    .rewritten(fmt::format(
                        "remove {}: not the file that was listed; another took its name since, or it changed", path)));
  }
  if (::unlinkat(fd_.get(), file.fileName.c_str(), 0) != 0) return fail(osError("remove", path, errno));
  return {};
}

std::filesystem::path DirectoryPlace::spillDirectory() const { return path_.empty() ? "." : path_; }

}  // namespace kelvane::backup
