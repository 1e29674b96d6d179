#include "cmd/destination.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/archive_name.h"
#include "console/interrupt.h"
#include "support/error/os_error.h"
#include "support/io/fd_sink.h"
#include "support/io/rename_no_replace.h"
#include "support/io/unique_fd.h"
#include "support/text/quote.h"

namespace kelvane::cmd {

const Sentinel kErrArchiveExists{"archive already exists"};

namespace {

// Names are to the second, so two backups of one database in the same second
// want the same one; the earlier archive is what an operator may rely on.
Error archiveExists(std::string_view final) {
  return Error(kErrArchiveExists)
      .rewritten(fmt::format("archive {} already exists: a backup of the same database made it in the same second, "
                             "and it is kept; run the backup again, or pass another --out",
                             quote(final)));
}

// The process ignores SIGPIPE, so a reader that goes away fails the backup
// with an error line and status 1 rather than killing it without a word.
class StdoutDestination : public Destination {
 public:
  void cleanup() override {}
  Status commit() override { return {}; }
  ByteSink& out() override { return sink_; }

 private:
  FdSink sink_{STDOUT_FILENO, "stdout"};
};

// The archive is written to `tmp` and renamed to `final` only when complete,
// so the final name never shows a half-written archive. `tmp` is registered
// as the run's scratch, so that an interrupt removes it too, and removal
// happens once whoever comes first.
class FileDestination : public Destination {
 public:
  FileDestination(UniqueFd f, std::string tmp, std::string final)
      : f_(std::move(f)), tmp_(std::move(tmp)), final_(std::move(final)), sink_(f_.get(), tmp_), scratch_(tmp_) {}
  ~FileDestination() override {
    if (!committed_) discard();
  }

  void cleanup() override { discard(); }

  // The archive must survive a power cut once reported as written: its bytes
  // reach the disk before the rename, and the rename before success.
  Status commit() override {
    if (::fsync(f_.get()) != 0) return fail(osError("sync", tmp_, errno));
    if (const int cause = f_.close(); cause != 0) return fail(osError("close", tmp_, cause));
    if (Status renamed = renameNoReplace(tmp_, final_); !renamed) {
      if (renamed.error().is(kErrNameTaken)) return fail(archiveExists(final_));
      return fail(renamed.error().context("rename " + tmp_));
    }
    // From here the name is gone; a clean-up racing this can only miss it,
    // never reach the archive under its final name.
    scratch_.forget();
    committed_ = true;
    return syncDirectory();
  }

  ByteSink& out() override { return sink_; }

 private:
  // Not virtual, so that the destructor reaches this very code.
  void discard() {
    (void)f_.close();
    scratch_.remove();
  }

  Status syncDirectory() const {
    const std::size_t slash = final_.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : final_.substr(0, slash);
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(osError("sync", directory, errno));
    if (::fsync(fd.get()) != 0) return fail(osError("sync", directory, errno));
    return {};
  }

  UniqueFd f_;
  std::string tmp_;
  std::string final_;
  FdSink sink_;
  console::Scratch scratch_;
  bool committed_ = false;
};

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

}  // namespace

Result<BackupDestination> backupDestination(std::string_view out, std::string_view database) {
  if (out == "-") return BackupDestination{std::make_unique<StdoutDestination>(), "stdout"};

  // The name goes into a path; one that could leave the directory is refused
  // (MongoDB allows no "/" in database names anyway).
  if (database.find('/') != std::string_view::npos) {
    return fail(fmt::format("database name {} cannot be part of a file name", quote(database)));
  }
  const std::string final = joinNormalised(out, backup::archiveName(database, std::chrono::system_clock::now()));
  const std::string tmp = final + std::string(backup::kPartialSuffix);
  // Checked before the dump so that it is not spent on a name that is taken;
  // the commit checks again, as only the kernel can.
  if (::access(final.c_str(), F_OK) == 0) return fail(archiveExists(final));
  UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.get() < 0 && errno == EEXIST) {
    return fail(Error(kErrArchiveExists)
                    .rewritten(fmt::format("archive {} is being written: {} exists, from another backup of the same "
                                           "database started in the same second; run the backup again, or pass "
                                           "another --out",
                                           quote(final), quote(tmp))));
  }
  if (f.get() < 0) return fail(osError("create", tmp, errno));
  return BackupDestination{std::make_unique<FileDestination>(std::move(f), tmp, final), final,
                           out.empty() ? std::filesystem::path(".") : std::filesystem::path(out)};
}

Status checkOut(std::string_view out, bool stdoutIsTerminal) {
  // An empty value would write into the working directory, which is seldom
  // where a flag left blank by a script meant to put the archive.
  if (out.empty()) return fail("--out is empty: pass a directory, or - for standard output");
  if (out == "-") {
    // As gzip does: compressed bytes on a screen help nobody and can upset it.
    if (stdoutIsTerminal) {
      return fail("refusing to write the archive to a terminal; redirect standard output or pass --out DIR");
    }
    return {};
  }
  struct stat status {};
  if (::stat(std::string(out).c_str(), &status) != 0) {
    if (errno == ENOENT) return fail(fmt::format("output directory {} does not exist", quote(out)));
    return fail(osError("stat", out, errno));
  }
  if (!S_ISDIR(status.st_mode)) return fail(fmt::format("output {} is not a directory", quote(out)));
  return {};
}

}  // namespace kelvane::cmd
