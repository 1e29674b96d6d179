/*
 * Lists the archives of a directory, with unfinished ones apart, and with --max-age also judges
 * whether each database has one recent enough. newListCmd binds the flags and resolves the
 * database filter; through recordedRun it then reaches runList, which opens the place, lists it,
 * works out what is stale and writes text or JSON. The verdict comes last, as the returned error,
 * after the output. The code leans on the listing being newest first: the first archive not dated
 * in the future is taken as the newest.
 */
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backup/place.h"
#include "cli/command.h"
#include "cli/duration_flag.h"
#include "cli/quiet_flag.h"
#include "cli/text_flag.h"
#include "cmd/archive_place.h"
#include "cmd/commands.h"
#include "cmd/metrics/recorded_run.h"
#include "cmd/open_archive.h"
#include "cmd/report/archive_file_report.h"
#include "support/text/columns.h"
#include "support/text/duration.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"
#include "support/text/utc_text.h"

namespace kelvane::cmd {
namespace {

// The rules told here are carried out by staleDatabases and runList, so a change to either has to
// be made in this text too.
constexpr const char* kListLong =
    "list shows the archives that backup wrote into DIR, newest first: the\n"
    "database, the time in the file name, its age and its size. Files\n"
    "still being written, or left by a backup that died, are listed apart\n"
    "under their .partial names. It reads file names and sizes only, never\n"
    "an archive's contents; verify is what reads them.\n"
    "\n"
    "With --max-age it is the check a monitor runs: it exits 1 when the\n"
    "newest archive of a database (of each one in DIR, without --db) is\n"
    "older than that, or when there is none. An archive whose name is dated\n"
    "in the future, by a clock set wrong, is warned about and never counts\n"
    "as fresh.";

constexpr const char* kListExamples =
    "# See what a backup directory holds\n"
    "kelvanectl list /var/backups/kelvane\n"
    "\n"
    "# Fail, for a monitor, unless last night's backup of control is there\n"
    "kelvanectl list --db control --max-age 26h /var/backups/kelvane";

struct ListFlags {
  std::string db;
  // Its value is empty unless a limit was given, and that is what switches the freshness check on.
  // Its text goes into the error message.
  cli::DurationFlag maxAge;
  bool json = false;
  bool quiet = false;
  std::string metricsFile;
};

// A database whose newest archive is too old, or that has none (but,
// perhaps, archives dated in the future).
struct Stale {
  std::string database;
  // Borrowed from the listing, which must outlive this entry; null when no archive counts.
  const backup::ArchiveFile* newest = nullptr;
  bool onlyFuture = false;
};

// Without --db, every database that has an archive in the directory, and an
// empty name standing for "any" when there is none at all. An archive dated
// in the future counts for nothing.
std::vector<Stale> staleDatabases(const std::vector<backup::ArchiveFile>& archives, const std::string& db,
                                  std::chrono::seconds maxAge, std::chrono::sys_seconds now) {
  // One entry for each database, kept in name order, so the error and the JSON name the stale ones
  // in a steady order.
  std::map<std::string, Stale> newest;
  // Seeds the entry that no file would create: a named database without archives, or the empty
  // name for an empty directory. Without it the loops below would have nothing to judge, and an
  // empty directory would pass the check.
  if (!db.empty() || archives.empty()) newest[db] = Stale{.database = db};
  for (const backup::ArchiveFile& file : archives) {
    // Adds a database at its first file and finds the existing entry for later ones, so what
    // earlier files set is kept.
    Stale& first = newest.try_emplace(file.name.database, Stale{.database = file.name.database}).first->second;
    // Files dated in the future come first in the listing. Given one dated tomorrow and then one
    // from last night, the first sets onlyFuture, and the second becomes newest and clears it.
    // Older files after that change nothing.
    if (datedInFuture(file, now)) {
      first.onlyFuture = first.newest == nullptr;
    } else if (first.newest == nullptr) {
      first.newest = &file;  // the listing is newest first
      first.onlyFuture = false;
    }
  }
  std::vector<Stale> stale;
  for (const auto& [database, one] : newest) {
    // An archive exactly as old as the limit still passes: with 26h, which is 93600 seconds, an
    // age of 93600 is fresh and 93601 is stale.
    if (one.newest == nullptr || now - one.newest->name.time > maxAge) stale.push_back(one);
  }
  return stale;
}

// A future date would give a negative age, so words stand in for it.
std::string ageText(const backup::ArchiveFile& file, std::chrono::sys_seconds now) {
  return datedInFuture(file, now) ? "in the future" : formatAge(now - file.name.time);
}

void renderArchives(std::ostream& out, const std::vector<backup::ArchiveFile>& archives, std::chrono::sys_seconds now) {
  std::string table = "DATABASE\tTIME (UTC)\tAGE\tSIZE\tFILE\n";
  for (const backup::ArchiveFile& file : archives) {
    // Names are escaped before they enter the tab-separated text, so that a tab or line break in a
    // file name cannot add a cell or a row.
    table += fmt::format("{}\t{}\t{}\t{}\t{}\n", escapeControls(file.name.database), utcText(file.name.time),
                         ageText(file, now), humanBytes(file.bytes), escapeControls(file.fileName));
  }
  out << alignColumns(table);
}

// A .partial's age is how long nobody has written to it, which tells a
// running backup from one that died.
void renderPartials(std::ostream& out, const std::vector<backup::ArchiveFile>& partials, std::chrono::sys_seconds now) {
  std::string table = "DATABASE\tSTARTED (UTC)\tIDLE\tSIZE\tFILE\n";
  for (const backup::ArchiveFile& file : partials) {
    // The start is the time in the file name, while the idle time runs from the last modification.
    table += fmt::format("{}\t{}\t{}\t{}\t{}\n", escapeControls(file.name.database), utcText(file.name.time),
                         formatAge(now - file.modified), humanBytes(file.bytes), escapeControls(file.fileName));
  }
  out << "\nNot finished:\n" << alignColumns(table);
}

// Archives dated in the future are tested for first, because newest is null in that case too and
// the plain "has none" would hide the reason.
std::string staleText(const Stale& stale, std::chrono::sys_seconds now) {
  if (stale.newest == nullptr && stale.onlyFuture) {
    return fmt::format("database {} has none but archives dated in the future", quote(stale.database));
  }
  if (stale.newest == nullptr) {
    return stale.database.empty() ? "no archive at all" : fmt::format("database {} has none", quote(stale.database));
  }
  return fmt::format("database {} has its newest from {} ago", quote(stale.database),
                     formatAge(now - stale.newest->name.time));
}

// Without --db every database in the directory is checked, so a stray
// archive of another one (copied in, or of a database retired) fails the
// check for good: the error says how to check one alone.
Status staleError(const std::vector<Stale>& stale, const backup::Place& place, const ListFlags& flags,
                  const backup::ArchiveListing& listing, std::chrono::sys_seconds now) {
  std::string found;
  for (const Stale& one : stale) found += (found.empty() ? "" : ", ") + staleText(one, now);
  // Counts the databases in the whole listing, not just the stale ones. With control stale and one
  // other database fresh the count is 2, and the hint about --db is added. With --db given, or a
  // single database, there is nothing to narrow down and no hint.
  const std::size_t databases = databasesOf(listing.archives).size();
  const std::string oneAlone =
      flags.db.empty() && databases > 1
          ? fmt::format("; to check one database alone (the directory holds archives of {} databases), pass --db NAME",
                        databases)
          : "";
  return fail(
      fmt::format("no archive newer than --max-age {} in {}: {}; check that the scheduled backup runs and "
                  "writes into that directory{}",
                  flags.maxAge.text, escapeControls(place.label()), found, oneAlone));
}

Json listJson(const backup::Place& place, const ListFlags& flags, const backup::ArchiveListing& listing,
              const std::vector<Stale>& stale, const std::vector<std::string>& warnings, std::chrono::sys_seconds now) {
  Json out = newJsonDocument();
  out["directory"] = place.label();
  out["database"] = flags.db.empty() ? Json(nullptr) : Json(flags.db);
  out["warnings"] = warnings;
  out["archives"] = Json::array();
  for (const backup::ArchiveFile& file : listing.archives) out["archives"].push_back(archiveFileJson(file, now, false));
  out["partials"] = Json::array();
  for (const backup::ArchiveFile& file : listing.partials) out["partials"].push_back(archiveFileJson(file, now, true));
  // Without a limit there is no verdict to give, so max_age is null as a whole and a reader can
  // tell "not asked" from "passed".
  if (!flags.maxAge.value) {
    out["max_age"] = nullptr;
    out["error"] = nullptr;
    return out;
  }
  Json staleRows = Json::array();
  // Null stands for what does not exist: the name when the directory has no archive at all, the
  // file and its age when the database has no archive that counts.
  for (const Stale& one : stale) {
    staleRows.push_back(
        {{"database", one.database.empty() ? Json(nullptr) : Json(one.database)},
         {"newest", one.newest == nullptr ? Json(nullptr) : Json(one.newest->fileName)},
         {"age_seconds", one.newest == nullptr ? Json(nullptr) : Json((now - one.newest->name.time).count())}});
  }
  out["max_age"] = {
      {"seconds", flags.maxAge.value->count()}, {"passed", stale.empty()}, {"stale", std::move(staleRows)}};
  // Stale databases do not fill this key. The document tells them through max_age, and runList
  // returns the error after writing it.
  out["error"] = nullptr;
  return out;
}

// The age of the newest archive that counts as fresh: one dated in the
// future does not.
std::optional<double> newestAge(const std::vector<backup::ArchiveFile>& archives, std::chrono::sys_seconds now) {
  // The first match is the answer because of the listing's order. Without --db it is the newest
  // across all databases together, while staleDatabases judges each one. Nothing is returned when
  // no archive counts.
  for (const backup::ArchiveFile& file : archives) {
    if (!datedInFuture(file, now)) return static_cast<double>((now - file.name.time).count());
  }
  return std::nullopt;
}

// The document of a run stopped before it could list: what was asked, and why.
Json listFailureJson(const std::string* path, const ListFlags& flags, const Error& error) {
  Json out = newJsonDocument();
  // A usage error comes without a path, and the directory is then null.
  out["directory"] = path != nullptr ? Json(*path) : Json(nullptr);
  out["database"] = flags.db.empty() ? Json(nullptr) : Json(flags.db);
  // The lists are empty, not null, so a reader can loop over them after a failure too.
  out["archives"] = Json::array();
  out["partials"] = Json::array();
  out["max_age"] = nullptr;
  out["error"] = error.text();
  return out;
}

// The common way out for a run that stops before it has a listing. With --json the reason is also
// written as a document on console.out; the error is returned in either mode.
Status listStopped(const cli::CommandEnv& env, const ListFlags& flags, const std::string* path, const Error& error) {
  if (flags.json) writeJson(env.console.out, listFailureJson(path, flags, error));
  return fail(error);
}

Status runList(const cli::CommandEnv& env, const ListFlags& flags, const std::string& path, MetricsRun& metrics) {
  Result<std::unique_ptr<backup::Place>> place = openDirArgument(path, placeOptions(env.console.err));
  if (!place) return listStopped(env, flags, &path, place.error());
  const Result<backup::ArchiveListing> listing = (*place)->list(flags.db);
  if (!listing) return listStopped(env, flags, &path, listing.error());

  // The clock is read once and passed on, so that the ages, warnings and verdict agree with each
  // other. It is cut to whole seconds, like the times it is compared with.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The entries point into the listing, which must stay alive and unchanged until staleError has
  // used them.
  const std::vector<Stale> stale =
      flags.maxAge.value ? staleDatabases(listing->archives, flags.db, *flags.maxAge.value, now) : std::vector<Stale>{};
  const std::vector<std::string> warnings =
      futureWarnings(**place, listing->archives, now, "it is not counted as a fresh backup");
  // Set before the verdict, so that a run which ends as stale has still recorded the age.
  metrics.newestArchiveAgeSeconds = newestAge(listing->archives, now);
  // The document is printed whether or not --quiet is set. In text mode --quiet drops the warnings
  // and the note, and the tables as well once --max-age is given.
  if (flags.json) {
    writeJson(env.console.out, listJson(**place, flags, *listing, stale, warnings, now));
  } else if (!flags.quiet || !flags.maxAge.value) {
    // With --max-age the verdict is the result, so a quiet check prints no listing.
    if (!flags.quiet) {
      for (const std::string& warning : warnings) env.console.err << "warning: " << warning << "\n";
    }
    if (!listing->archives.empty()) renderArchives(env.console.out, listing->archives, now);
    if (!listing->partials.empty()) renderPartials(env.console.out, listing->partials, now);
    // With --max-age an empty listing always counts as stale, through the entry staleDatabases
    // seeds. The note therefore appears only without a limit and does not repeat the error.
    if (listing->archives.empty() && !flags.quiet && stale.empty()) {
      env.console.err << fmt::format("note: no archives{} in {}\n",
                                     flags.db.empty() ? "" : " of database " + quote(flags.db),
                                     escapeControls((*place)->label()));
    }
  }
  env.console.out.flush();
  // Reached in text and JSON mode alike, so the outcome of the run does not depend on the format.
  if (!stale.empty()) return staleError(stale, **place, flags, *listing, now);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> newListCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "list DIR", "List the archives in a directory", kListLong);
  command->examples = kListExamples;
  command->argCandidates = {.words = {}, .directories = true, .fileSuffix = ""};
  // Shared by the parser's bindings and the lambdas below, which are used after this function has
  // returned.
  auto flags = std::make_shared<ListFlags>();
  cli::addTextFlag(*command->app, "--db", "NAME", flags->db, "only the archives of this database");
  cli::addDurationFlag(*command->app, "--max-age", flags->maxAge,
                       "exit 1 unless the newest archive of each database listed is at most this old (26h, 7d)");
  command->app->add_flag("--json", flags->json, "print the listing as one JSON document");
  cli::addQuietFlag(*command->app, flags->quiet);
  addMetricsFileFlag(*command->app, flags->metricsFile);
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 1); };
  command->run = [env, flags](const cli::Command& self) -> Status {
    // What a listing can watch is the age of the newest archive.
    if (!flags->metricsFile.empty() && !flags->maxAge.value) {
      return fail("--metrics-file needs --max-age on list: the metrics tell the age of the newest archive");
    }
    // A copy takes the resolved database name, so that the shared flags keep what was typed.
    ListFlags resolved = *flags;
    const Result<std::string> db = databaseFilter(env.globals, flags->db);
    if (!db) return listStopped(env, *flags, &self.args.front(), db.error());
    resolved.db = *db;
    // The inner lambda borrows resolved and self, which live only as long as this call, so it must
    // not be kept for later.
    return recordedRun(env.console.err, resolved.metricsFile, {.command = "list", .database = resolved.db},
                       [&](MetricsRun& metrics) { return runList(env, resolved, self.args.front(), metrics); });
  };
  // The parser may have stopped before it read --json; the root read it off the command line.
  command->reportUsageError = [env, flags](const Error& error) {
    // The document is forced on in a copy of the flags. No path is passed, because the arguments
    // may not have been parsed yet.
    ListFlags asked = *flags;
    asked.json = true;
    return listStopped(env, asked, nullptr, error);
  };
  return command;
}

}  // namespace kelvane::cmd
