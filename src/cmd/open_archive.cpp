#include "cmd/open_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "backup/place.h"
#include "console/interrupt.h"
#include "objstore/object_url.h"
#include "support/error/os_error.h"
#include "support/io/temporary_file.h"
#include "support/processors.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"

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

// Shows the checking pass's progress on `progress`, erased when `read` ends.
template <typename Read>
Result<backup::ArchiveReader> withProgress(backup::OpenOptions& options, std::int64_t size, console::Progress& progress,
                                           Read read) {
  if (progress.enabled()) {
    options.onProgress = [&progress, size](std::uint64_t bytesRead) {
      progress.update([&] { return readingLine(bytesRead, size); });
    };
  }
  Result<backup::ArchiveReader> reader = read();
  progress.clear();
  return reader;
}

// An archive its place stores, read by position.
Result<backup::ArchiveReader> check(std::unique_ptr<ReadableFile> file, backup::OpenOptions options,
                                    console::Progress& progress) {
  const auto size = static_cast<std::int64_t>(file->size());
  return withProgress(options, size, progress,
                      [&] { return backup::ArchiveReader::open(std::move(file), std::move(options)); });
}

// A local file that is no directory and no regular file: a pipe, a FIFO, a
// process substitution, which no place holds and which is read as it comes.
bool isStream(const std::string& argument) {
  struct stat info {};
  return ::stat(argument.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode);
}

// Standard input ("-") or another stream. Read twice, it is copied, while
// the checking pass reads it, so that a stream that is no archive is refused
// at its first bytes instead of filling the temporary directory.
Result<backup::ArchiveReader> openStream(const std::string& argument, ArchiveReads reads, backup::OpenOptions options,
                                         console::Progress& progress) {
  const bool standardInput = argument == "-";
  const std::string name = standardInput ? kStandardInput : argument;
  // A descriptor of its own for standard input, so that closing the archive
  // leaves fd 0 be.
  UniqueFd in(standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                            : ::open(argument.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(pathError(name, errno).context("open archive"));
  struct stat info {};
  const bool known = ::fstat(in.get(), &info) == 0;
  if (known && S_ISDIR(info.st_mode)) return fail(pathError(name, EISDIR).context("open archive"));
  // Standard input may be a regular file after all, read by position then.
  const bool rereadable = known && S_ISREG(info.st_mode);
  const std::int64_t size = rereadable ? info.st_size : 0;
  if (reads == ArchiveReads::kOnce || rereadable) {
    return withProgress(options, size, progress,
                        [&] { return backup::ArchiveReader::open(std::move(in), name, std::move(options)); });
  }
  Result<UniqueFd> copy = createUnnamedFile(systemTemporaryDirectory());
  if (!copy) return fail(copy.error().context("open archive"));
  return withProgress(options, size, progress, [&] {
    return backup::ArchiveReader::openCopying(std::move(in), std::move(*copy), name, std::move(options));
  });
}

// The newest archive of the place, whatever its database.
Result<std::string> newestIn(const backup::Place& place) {
  Result<backup::ArchiveListing> listing = place.list();
  if (!listing) return fail(listing.error());
  if (listing->archives.empty()) return fail(fmt::format("no archive in {}", escapeControls(place.label())));
  return listing->archives.front().fileName;
}

}  // namespace

backup::PlaceOptions placeOptions(std::ostream& err) {
  auto mutex = std::make_shared<std::mutex>();
  return {.stopRequested = console::stopRequested, .onWarning = [&err, mutex](std::string_view text) {
            const std::lock_guard lock(*mutex);
            err << "warning: " << escapeControls(text) << "\n" << std::flush;
          }};
}

Result<backup::ArchiveReader> openArchive(const std::string& argument, ArchiveReads reads, console::Progress& progress,
                                          const backup::PlaceOptions& places) {
  backup::OpenOptions options;
  options.stopRequested = console::stopRequested;
  options.threads = usableProcessors();
  options.readAgain = reads == ArchiveReads::kTwice;
  if (argument == "-" || isStream(argument)) return openStream(argument, reads, std::move(options), progress);

  Result<backup::ArchiveLocation> location = backup::locateArchive(argument, places);
  if (!location) return fail(location.error().context("open archive"));
  if (location->fileName.empty()) {
    if (!objstore::isObjectUrl(argument)) return fail(pathError(argument, EISDIR).context("open archive"));
    Result<std::string> newest = newestIn(*location->place);
    if (!newest) return fail(newest.error().context("open archive"));
    location->fileName = std::move(*newest);
  }
  Result<std::unique_ptr<ReadableFile>> file = location->place->open(location->fileName);
  if (!file) return fail(file.error().context("open archive"));
  return check(std::move(*file), std::move(options), progress);
}

}  // namespace kelvane::cmd
