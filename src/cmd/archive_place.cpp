/*
 * Works out which archives of a place a command should read, and words the refusals and warnings
 * met on the way. archivesToRead lists the place, reduces the listing to its distinct database
 * names with databasesOf, and picks one database or refuses. Future dates are a separate question:
 * datedInFuture decides it and futureWarnings puts it into words, both against a `now` that the
 * caller supplies.
 */
#include "cmd/archive_place.h"

#include <fmt/format.h>

#include <algorithm>

#include "backup/open_place.h"
#include "support/text/duration.h"
#include "support/text/quote.h"
#include "support/text/utc_text.h"

namespace kelvane::cmd {
namespace {

std::string quotedList(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + quote(name);
  return text;
}

}  // namespace

Result<std::unique_ptr<backup::Place>> openDirArgument(std::string_view dir, const backup::PlaceOptions& options) {
  if (dir.empty()) {
    return fail("DIR is empty: pass the directory that holds the archives (an unset variable in a script gives this)");
  }
  return backup::openPlace(dir, options);
}

// Strictly later: an archive dated exactly `now` is not in the future.
bool datedInFuture(const backup::ArchiveFile& file, std::chrono::sys_seconds now) { return file.name.time > now; }

std::vector<std::string> futureWarnings(const backup::Place& place, const std::vector<backup::ArchiveFile>& archives,
                                        std::chrono::sys_seconds now, std::string_view consequence) {
  std::vector<std::string> warnings;
  for (const backup::ArchiveFile& file : archives) {
    // Past this line the archive's time is later than `now`, so the age in the message is
    // positive.
    if (!datedInFuture(file, now)) continue;
    warnings.push_back(fmt::format(
        "{} is dated in the future ({} UTC, {} from now), so a clock was wrong when it "
        "was made; {}",
        place.pathOf(file.fileName), utcText(file.name.time), formatAge(file.name.time - now), consequence));
  }
  return warnings;
}

// Each name once, in the order of first appearance; archivesToRead sorts the result for its
// messages.
std::vector<std::string> databasesOf(const std::vector<backup::ArchiveFile>& archives) {
  std::vector<std::string> databases;
  for (const backup::ArchiveFile& file : archives) {
    if (std::ranges::find(databases, file.name.database) == databases.end()) databases.push_back(file.name.database);
  }
  return databases;
}

// On success the result holds at least one archive, in the order of the listing. A `sourceDb` that
// is given narrows the choice even when `any` is kYes.
Result<std::vector<backup::ArchiveFile>> archivesToRead(const backup::Place& place, std::string_view sourceDb,
                                                        AnyDatabase any) {
  Result<backup::ArchiveListing> listing = place.list();
  if (!listing) return fail(listing.error());
  std::vector<std::string> databases = databasesOf(listing->archives);
  std::ranges::sort(databases);
  const std::string where = escapeControls(place.label());
  // Has to come first: further down, front() needs at least one name.
  if (databases.empty()) {
    const bool unfinished = !listing->partials.empty();
    return fail(
        fmt::format("{} holds no archive{}: a directory given as ARCHIVE stands for its newest complete archive", where,
                    unfinished ? ", only unfinished .partial files" : ""));
  }
  // The explicit move is needed because a member reached through `listing` would otherwise be
  // copied.
  if (sourceDb.empty() && any == AnyDatabase::kYes) return std::move(listing->archives);
  // One database needs no choice: if the place holds archives of "a" alone, an empty `sourceDb`
  // means "a"; with "a" and "b" the caller must name one.
  if (sourceDb.empty() && databases.size() > 1) {
    return fail(fmt::format("{} holds archives of several databases ({}): pass --source-db NAME to pick one", where,
                            escapeControls(quotedList(databases))));
  }
  const std::string database = sourceDb.empty() ? databases.front() : std::string(sourceDb);
  if (std::ranges::find(databases, database) == databases.end()) {
    return fail(fmt::format("{} holds no archive of database {}; it holds archives of {}", where, quote(database),
                            escapeControls(quotedList(databases))));
  }
  std::vector<backup::ArchiveFile> chosen;
  // Moves the matching entries out of the listing, which is not used again.
  for (backup::ArchiveFile& file : listing->archives) {
    if (file.name.database == database) chosen.push_back(std::move(file));
  }
  return chosen;
}

}  // namespace kelvane::cmd
