#include "cmd/open_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "console/interrupt.h"
#include "support/error/os_error.h"
#include "support/io/temporary_file.h"
#include "support/processors.h"
#include "support/text/human_bytes.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kStandardInput = "standard input";

// "reading archive: 12.0 MB of 48.0 MB (25%)", or without the size when the
// archive has none to tell (a pipe read once).
std::string readingLine(std::uint64_t bytesRead, std::int64_t size) {
  const auto read = static_cast<std::int64_t>(bytesRead);
  if (size <= 0) return fmt::format("reading archive: {}", humanBytes(read));
  return fmt::format("reading archive: {} of {} ({}%)", humanBytes(read), humanBytes(size), read * 100 / size);
}

// The checking pass over `file`, its progress shown and erased after. With
// `copy`, `file` is a stream read once and copied there as it is checked.
Result<backup::ArchiveReader> check(UniqueFd file, std::optional<UniqueFd> copy, const std::string& name,
                                    backup::OpenOptions options, console::Progress& progress) {
  if (progress.enabled()) {
    struct stat info {};
    const std::int64_t size = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
    options.onProgress = [&progress, size](std::uint64_t bytesRead) {
      progress.update([&] { return readingLine(bytesRead, size); });
    };
  }
  Result<backup::ArchiveReader> reader =
      copy ? backup::ArchiveReader::openCopying(std::move(file), std::move(*copy), name, std::move(options))
           : backup::ArchiveReader::open(std::move(file), name, std::move(options));
  progress.clear();
  return reader;
}

}  // namespace

Result<backup::ArchiveReader> openArchive(const std::string& argument, ArchiveReads reads,
                                          console::Progress& progress) {
  backup::OpenOptions options;
  options.stopRequested = console::stopRequested;
  options.threads = usableProcessors();
  options.readAgain = reads == ArchiveReads::kTwice;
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
  if (reads == ArchiveReads::kOnce || rereadable) {
    return check(std::move(in), std::nullopt, name, std::move(options), progress);
  }
  // Copied while it is checked, so that a stream that is no archive is
  // refused at its first bytes instead of filling the temporary directory.
  Result<UniqueFd> copy = createUnnamedFile(systemTemporaryDirectory());
  if (!copy) return fail(copy.error().context("open archive"));
  return check(std::move(in), std::move(*copy), name, std::move(options), progress);
}

}  // namespace kelvane::cmd
