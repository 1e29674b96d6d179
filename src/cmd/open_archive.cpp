#include "cmd/open_archive.h"

#include <fcntl.h>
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
  if (argument != "-") return backup::Reader::open(argument, std::move(options));
  if (reads == ArchiveReads::kOnce) {
    // A descriptor of its own, so that closing the archive leaves fd 0 be.
    UniqueFd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    if (in.get() < 0) return fail(osError("open", kStandardInput, errno).context("open archive"));
    return backup::Reader::open(std::move(in), kStandardInput, std::move(options));
  }
  FdSource in(STDIN_FILENO, kStandardInput);
  Result<UniqueFd> spooled = spoolToUnnamedFile(in, systemTemporaryDirectory(), options.stopRequested);
  if (!spooled) {
    if (spooled.error().is(kErrInterrupted)) return fail(spooled.error());
    return fail(spooled.error().context("open archive"));
  }
  return backup::Reader::open(std::move(*spooled), kStandardInput, std::move(options));
}

}  // namespace kelvane::cmd
