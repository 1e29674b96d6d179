#include "cmd/destination.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "backup/archive_name.h"
#include "backup/open_place.h"
#include "backup/place.h"
#include "console/interrupt.h"
#include "support/io/fd_sink.h"
#include "support/text/quote.h"

namespace kelvane::cmd {
namespace {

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

// The operator's way round a name taken, which only the command can tell.
Error withAdvice(const Error& error) {
  if (!error.is(backup::kErrArchiveExists)) return error;
  return error.rewritten(error.text() + "; run the backup again, or pass another --out");
}

// An archive pending in its place until commit publishes it. Its scratch
// file, if the place keeps one, is registered as the run's, so that an
// interrupt removes it too, and removal happens once whoever comes first.
class PlaceDestination : public Destination {
 public:
  PlaceDestination(std::unique_ptr<backup::Place> place, std::unique_ptr<backup::PendingArchive> pending)
      : place_(std::move(place)), pending_(std::move(pending)), scratch_(pending_->scratchPath()) {}
  ~PlaceDestination() override {
    if (!committed_) discard();
  }
  PlaceDestination(const PlaceDestination&) = delete;
  PlaceDestination& operator=(const PlaceDestination&) = delete;

  void cleanup() override { discard(); }

  Status commit() override {
    if (Status published = pending_->publish(); !published) {
      discard();
      return fail(withAdvice(published.error()));
    }
    // From here the name is gone; a clean-up racing this can only miss it,
    // never reach the archive under its final name.
    scratch_.forget();
    committed_ = true;
    return {};
  }

  ByteSink& out() override { return pending_->out(); }

 private:
  // Not virtual, so that the destructor reaches this very code.
  void discard() {
    scratch_.remove();
    pending_->discard();
  }

  std::unique_ptr<backup::Place> place_;  // outlives what is pending in it
  std::unique_ptr<backup::PendingArchive> pending_;
  console::Scratch scratch_;
  bool committed_ = false;
};

}  // namespace

Result<BackupDestination> backupDestination(std::string_view out, std::string_view database,
                                            const backup::PlaceOptions& options) {
  if (out == "-") return BackupDestination{std::make_unique<StdoutDestination>(), "stdout"};

  // The name goes into a path; one that could leave the directory is refused
  // (MongoDB allows no "/" in database names anyway).
  if (database.find('/') != std::string_view::npos) {
    return fail(fmt::format("database name {} cannot be part of a file name", quote(database)));
  }
  Result<std::unique_ptr<backup::Place>> place = backup::openPlace(out, options);
  if (!place) return fail(place.error());
  const std::string name = backup::archiveName(database, std::chrono::system_clock::now());
  Result<std::unique_ptr<backup::PendingArchive>> pending = (*place)->create(name);
  if (!pending) return fail(withAdvice(pending.error()));
  std::string label = (*place)->pathOf(name);
  std::filesystem::path spill = (*place)->spillDirectory();
  return BackupDestination{std::make_unique<PlaceDestination>(std::move(*place), std::move(*pending)), std::move(label),
                           std::move(spill)};
}

Status checkOut(std::string_view out, bool stdoutIsTerminal, const backup::PlaceOptions& options) {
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
  const Result<std::unique_ptr<backup::Place>> place = backup::openPlace(out, options);
  if (!place && place.error().is(backup::kErrNoSuchPlace)) {
    return fail(place.error().rewritten("output " + place.error().text()));
  }
  if (!place) return fail(place.error());
  return {};
}

}  // namespace kelvane::cmd
