#include "cmd/open_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/interrupt.h"
#include "support/fd_source.h"
#include "support/os_error.h"
#include "support/temporary_file.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kStandardInput = "standard input";

}  // namespace

Result<backup::Reader> openArchive(const std::string& argument, ArchiveReads reads) {
  backup::OpenOptions options;
  options.stopRequested = stopRequested;
  const bool standardInput = argument == "-";
  const std::string name = standardInput ? kStandardInput : argument;
  // A descriptor of its own for standard input, so that closing the archive
  // leaves fd 0 be.
  UniqueFd in(standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                            : ::open(argument.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(pathError(name, errno).context("open archive"));
  struct stat info {};
  const bool known = ::fstat(in.get(), &info) == 0;
  // Opening a directory succeeds; reading it is what fails, and that is no
  // fault of the archive's format.
  if (known && S_ISDIR(info.st_mode)) return fail(pathError(name, EISDIR).context("open archive"));
  // A pipe, a FIFO or a process substitution cannot be read a second time.
  const bool rereadable = known && S_ISREG(info.st_mode);
  if (reads == ArchiveReads::kOnce || rereadable) return backup::Reader::open(std::move(in), name, std::move(options));
  FdSource source(in.get(), name);
  Result<UniqueFd> spooled = spoolToUnnamedFile(source, systemTemporaryDirectory(), options.stopRequested);
  if (!spooled) {
    if (spooled.error().is(kErrInterrupted)) return fail(spooled.error());
    return fail(spooled.error().context("open archive"));
  }
  return backup::Reader::open(std::move(*spooled), name, std::move(options));
}

}  // namespace kelvane::cmd
