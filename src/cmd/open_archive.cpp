/*
 * Turns an ARCHIVE argument into an open reader. resolveArchive tells a stream, a stored archive
 * and a directory apart and records the answer in an ArchiveArgument; openArchive later acts on
 * that record, taking a null place as the sign of a stream. Both ways end in withProgress, which
 * hooks the progress line into the open options before the archive is read. chooseArchive adds the
 * note on standard error, and placeOptions supplies the stop and warning hooks for the place.
 */
#include "cmd/open_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "backup/open_place.h"
#include "backup/place.h"
#include "cli/text_flag.h"
#include "cmd/archive_place.h"
#include "console/interrupt.h"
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
  // A size of 0 stands for unknown and must not reach the division below.
  if (size <= 0) return fmt::format("reading archive: {}", humanBytes(read));
  return fmt::format("reading archive: {} of {} ({}%)", humanBytes(read), humanBytes(size), read * 100 / size);
}

// Shows the checking pass's progress on `progress`, erased when `read` ends.
template <typename Read>
Result<backup::ArchiveReader> withProgress(backup::OpenOptions& options, std::int64_t size, console::Progress& progress,
                                           Read read) {
  // Has to happen before read() runs, because the callers' lambdas move options away. With
  // progress off the callback stays unset.
  if (progress.enabled()) {
    options.onProgress = [&progress, size](std::uint64_t bytesRead) {
      progress.update([&] { return readingLine(bytesRead, size); });
    };
  }
  Result<backup::ArchiveReader> reader = read();
  // Runs whether or not the read failed, so an error message does not land behind a progress line.
  progress.clear();
  return reader;
}

// An archive its place stores, read by position.
Result<backup::ArchiveReader> check(std::unique_ptr<ReadableFile> file, backup::OpenOptions options,
                                    console::Progress& progress) {
  // Taken while file is still here; the lambda below moves it away.
  const auto size = static_cast<std::int64_t>(file->size());
  return withProgress(options, size, progress,
                      [&] { return backup::ArchiveReader::open(std::move(file), std::move(options)); });
}

// A local file that is no directory and no regular file: a pipe, a FIFO, a
// process substitution, which no place holds and which is read as it comes.
bool isLocalStream(const std::string& argument) {
  struct stat info {};
  // stat follows symbolic links. When it fails, as for a missing file, the answer is false and
  // locateArchive gets to judge the argument.
  return ::stat(argument.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode);
}

// Standard input ("-") or another stream. Read twice, it is copied, while
// the checking pass reads it, so that a stream that is no archive is refused
// at its first bytes instead of filling the temporary directory.
Result<backup::ArchiveReader> openStream(const ArchiveArgument& archive, ArchiveReads reads,
                                         backup::OpenOptions options, console::Progress& progress) {
  const bool standardInput = archive.standardInput;
  const std::string& name = archive.name;
  // A descriptor of its own for standard input, so that closing the archive
  // leaves fd 0 be.
  UniqueFd in(standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(pathError(name, errno).context("open archive"));
  struct stat info {};
  const bool known = ::fstat(in.get(), &info) == 0;
  // Opening a directory for reading succeeds, and standard input may be redirected from one, so it
  // is refused here by its type.
  if (known && S_ISDIR(info.st_mode)) return fail(pathError(name, EISDIR).context("open archive"));
  // Standard input may be a regular file after all, read by position then.
  const bool rereadable = known && S_ISREG(info.st_mode);
  // Only a regular file has a size to show; 0 makes readingLine leave out the total and the
  // percentage.
  const std::int64_t size = rereadable ? info.st_size : 0;
  // A copy is needed only when a stream must be read twice: a regular file can be read again by
  // position, and a single reading needs no second source.
  if (reads == ArchiveReads::kOnce || rereadable) {
    return withProgress(options, size, progress,
                        [&] { return backup::ArchiveReader::open(std::move(in), name, std::move(options)); });
  }
  // Made before the archive is read, so a temporary directory that cannot take the file fails the
  // command without consuming the stream.
  Result<UniqueFd> copy = createUnnamedFile(systemTemporaryDirectory());
  if (!copy) return fail(copy.error().context("open archive"));
  return withProgress(options, size, progress, [&] {
    return backup::ArchiveReader::openCopying(std::move(in), std::move(*copy), name, std::move(options));
  });
}

}  // namespace

backup::PlaceOptions placeOptions(std::ostream& err) {
  // Shared ownership lets copies of the callback use one lock and keeps it alive after this
  // function returns. err is held by reference and must outlive the options.
  auto mutex = std::make_shared<std::mutex>();
  return {.stopRequested = console::stopRequested, .onWarning = [&err, mutex](std::string_view text) {
            const std::lock_guard lock(*mutex);
            err << "warning: " << escapeControls(text) << "\n" << std::flush;
          }};
}

Result<ArchiveArgument> resolveArchive(const std::string& argument, std::string_view sourceDb,
                                       const backup::PlaceOptions& places, SourceDbElsewhere elsewhere) {
  const bool isStream = argument == "-" || isLocalStream(argument);
  Result<backup::ArchiveLocation> location =
      isStream ? Result<backup::ArchiveLocation>(backup::ArchiveLocation{}) : backup::locateArchive(argument, places);
  if (!location) return fail(location.error().context("open archive"));
  // An empty file name in a place means the place itself; a stream has no place and so does not
  // count as a directory.
  const bool directory = location->place != nullptr && location->fileName.empty();
  // Applies to streams as well as to single archives; under kPassedOver the name is ignored for
  // both.
  if (!sourceDb.empty() && !directory && elsewhere == SourceDbElsewhere::kRefused) {
    return fail(
        fmt::format("--source-db picks an archive of a directory, and {} is none; pass the directory, or "
                    "leave --source-db out",
                    argument == "-" ? std::string("- (standard input)") : quote(argument)));
  }
  if (isStream) {
    return ArchiveArgument{
        .argument = argument, .name = argument == "-" ? kStandardInput : argument, .standardInput = argument == "-"};
  }
  std::shared_ptr<backup::Place> place = std::move(location->place);
  if (!directory) {
    return ArchiveArgument{.argument = argument,
                           .name = place->pathOf(location->fileName),
                           .place = place,
                           .fileName = location->fileName};
  }
  Result<std::vector<backup::ArchiveFile>> archives = archivesToRead(*place, sourceDb);
  if (!archives) return fail(archives.error().context("open archive"));
  // The first entry is taken as the newest. front() needs an entry, so a directory with nothing to
  // read has to come back as an error above.
  ArchiveArgument newest = archiveIn(place, archives->front());
  // archiveIn put the chosen file's path here; the argument as typed replaces it. chosenFrom then
  // marks that a directory stood for the archive, which chooseArchive and reported() test.
  newest.argument = argument;
  newest.chosenFrom = place->label();
  return newest;
}

ArchiveArgument archiveIn(std::shared_ptr<backup::Place> place, const backup::ArchiveFile& file) {
  // Built before place is moved into the result.
  std::string name = place->pathOf(file.fileName);
  return ArchiveArgument{.argument = name,
                         .name = name,
                         .place = std::move(place),
                         .fileName = file.fileName,
                         .database = file.name.database};
}

std::string choiceNote(const ArchiveArgument& archive) {
  // Makes sense only with database and chosenFrom both set, as the directory branch of
  // resolveArchive leaves them.
  return fmt::format("reading {}, the newest archive of database {} in {}", archive.name, quote(archive.database),
                     escapeControls(archive.chosenFrom));
}

Result<ArchiveArgument> chooseArchive(const cli::CommandEnv& env, const std::string& argument,
                                      std::string_view sourceDb, bool quiet, SourceDbElsewhere elsewhere) {
  Result<ArchiveArgument> chosen = resolveArchive(argument, sourceDb, placeOptions(env.console.err), elsewhere);
  if (chosen && !chosen->chosenFrom.empty() && !quiet) env.console.err << "note: " << choiceNote(*chosen) << "\n";
  return chosen;
}

void addSourceDbFlag(CLI::App& app, std::string& into, std::string_view operands) {
  cli::addTextFlag(
      app, "--source-db", "NAME", into,
      fmt::format("when {} is a directory holding archives of several databases, read the newest of this one",
                  operands));
}

Result<backup::ArchiveReader> openArchive(const ArchiveArgument& archive, ArchiveReads reads,
                                          console::Progress& progress) {
  backup::OpenOptions options;
  options.stopRequested = console::stopRequested;
  options.threads = usableProcessors();
  // openStream decides on its copy from the same reads value, so the option and the copy have to
  // change together.
  options.readAgain = reads == ArchiveReads::kTwice;
  if (!archive.place) return openStream(archive, reads, std::move(options), progress);
  Result<std::unique_ptr<ReadableFile>> file = archive.place->open(archive.fileName);
  if (!file) return fail(file.error().context("open archive"));
  return check(std::move(*file), std::move(options), progress);
}

}  // namespace kelvane::cmd
