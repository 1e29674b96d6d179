/*
 * Decides for the archives and .partial files of the selected databases in a directory which stay,
 * removes the others and reports both. runPrune drives it: list the place, let decide build one
 * Decision per file, remove the files marked, note failures in their Decisions, then render the
 * same list as a table or as JSON. Decisions point into the listing, which must therefore outlive
 * them unchanged. What stops a run before it decides goes through pruneStopped, so that --json
 * still yields a document. The verdict comes last, from removalError.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backup/place.h"
#include "backup/retention.h"
#include "cli/command.h"
#include "cli/count_flag.h"
#include "cli/duration_flag.h"
#include "cli/list_flag.h"
#include "cli/quiet_flag.h"
#include "cmd/archive_place.h"
#include "cmd/commands.h"
#include "cmd/open_archive.h"
#include "cmd/report/archive_file_report.h"
#include "support/text/columns.h"
#include "support/text/duration.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kPruneLong =
    "prune removes the archives in DIR that no keep rule wants, database by\n"
    "database. The rules go by the time in each file name, in UTC, and\n"
    "what they keep adds up: --keep-last N keeps the N newest archives,\n"
    "--keep-daily N the newest of each of the last N days that have one,\n"
    "--keep-weekly N and --keep-monthly N the same for weeks (Monday to\n"
    "Sunday) and months. A rule with count left when the archives run out\n"
    "keeps the oldest too. The newest archive of a database is never\n"
    "removed, and at least one rule is required. An archive whose name is\n"
    "dated in the future, by a clock set wrong, is warned about and kept,\n"
    "and the rules keep among the others.\n"
    "\n"
    "--db limits prune to the databases named. Every archive of a database,\n"
    "its newest too, goes only when --remove-db names it: for a database\n"
    "retired, or a stray archive copied in.\n"
    "\n"
    "Files whose names backup does not give are never touched. A .partial\n"
    "file is removed only with --partial-older-than, once nothing has\n"
    "written to it for that long, so a backup still running keeps its own.";

constexpr const char* kPruneExamples =
    "# After each nightly backup: a week of dailies, a month of weeklies, a year of monthlies\n"
    "kelvanectl prune --keep-daily 7 --keep-weekly 5 --keep-monthly 12 /var/backups/kelvane\n"
    "\n"
    "# See what would go, removing nothing\n"
    "kelvanectl prune --keep-last 10 --dry-run /var/backups/kelvane\n"
    "\n"
    "# Also clear what crashed backups left behind\n"
    "kelvanectl prune --keep-last 10 --partial-older-than 2d /var/backups/kelvane";

// Filled by the parser through the references newPruneCmd hands out; a run works on a copy.
struct PruneFlags {
  std::vector<std::string> dbs;        // to prune; empty for all
  std::vector<std::string> removeDbs;  // whose every archive goes
  backup::KeepRules rules;
  cli::DurationFlag partialOlderThan;
  bool dryRun = false;
  bool json = false;
  bool quiet = false;
};

// What prune decided for one file, and what came of it.
struct Decision {
  // Points into the ArchiveListing. Both places that build a Decision set it, so later code
  // dereferences it without a test.
  const backup::ArchiveFile* file = nullptr;
  bool partial = false;
  // 0 means that no rule wants the archive; it also stays 0 under --remove-db and for .partial
  // files.
  backup::KeepReasons reasons = 0;  // for an archive kept
  // States the plan: it stays true in a dry run and after a failed removal, and failure tells the
  // latter apart.
  bool remove = false;
  bool removeAll = false;  // every archive of its database goes, as --remove-db asks
  // Set only by the removal loop in runPrune, thus never in a dry run.
  std::optional<Error> failure;
};

bool named(const std::vector<std::string>& names, std::string_view database) {
  return std::ranges::find(names, database) != names.end();
}

// Whether prune looks at a database's files at all: those --db names, or
// every one; with no keep rule, only those --remove-db names.
bool selected(const PruneFlags& flags, std::string_view database) {
  if (named(flags.removeDbs, database)) return true;
  if (!flags.dbs.empty()) return named(flags.dbs, database);
  return !flags.rules.empty();
}

// One database's archives, newest first. Those dated in the future are kept
// and left out of the rules, so that they keep the archives really newest.
void decideDatabase(const backup::ArchiveListing& listing, const PruneFlags& flags, std::string_view database,
                    std::chrono::sys_seconds now, std::vector<Decision>& decisions) {
  // Wins over the keep rules and over the exception for future dates: archives so marked skip both
  // steps below.
  const bool removeAll = named(flags.removeDbs, database);
  // ruled and times run in parallel: ruled[i] belongs to times[i], and keepReasons has to answer
  // by the same index. Pushing to one without the other would give archives their neighbour's
  // verdict.
  std::vector<Decision> ruled;
  std::vector<std::chrono::sys_seconds> times;
  for (const backup::ArchiveFile& file : listing.archives) {
    if (file.name.database != database) continue;
    Decision decision{.file = &file,
                      .partial = false,
                      .reasons = 0,
                      .remove = removeAll,
                      .removeAll = removeAll,
                      .failure = std::nullopt};
    // Suppose one archive was named while the clock ran a year ahead: under --keep-last 1 it would
    // take the only slot, and the newest one with a true date would go.
    if (!removeAll && datedInFuture(file, now)) {
      decision.reasons = backup::kKeptAsDatedInFuture;
      // Goes in ahead of the ruled ones, which fits the newest-first order, as a future time is
      // later than theirs.
      decisions.push_back(decision);
      continue;
    }
    ruled.push_back(decision);
    times.push_back(file.name.time);
  }
  if (!removeAll) {
    const std::vector<backup::KeepReasons> reasons = backup::keepReasons(times, flags.rules);
    for (std::size_t i = 0; i < ruled.size(); ++i) {
      ruled[i].reasons = reasons[i];
      // With --keep-last 2 as the only rule and three archives, the third gets no reason, and so
      // it is marked for removal.
      ruled[i].remove = reasons[i] == 0;
    }
  }
  decisions.insert(decisions.end(), ruled.begin(), ruled.end());
}

// Archives first, each database's newest first; then the .partial files.
std::vector<Decision> decide(const backup::ArchiveListing& listing, const PruneFlags& flags,
                             std::chrono::sys_seconds now) {
  std::vector<Decision> decisions;
  for (const std::string& database : databasesOf(listing.archives)) {
    if (selected(flags, database)) decideDatabase(listing, flags, database, now, decisions);
  }
  for (const backup::ArchiveFile& file : listing.partials) {
    if (!selected(flags, file.name.database)) continue;
    // Without the flag no .partial file is stale. With 2d, one last written exactly 48 hours ago
    // goes and one written 47 hours ago stays. Age alone decides: --remove-db brings its
    // database's .partial files into the list but does not mark them for removal.
    const bool stale = flags.partialOlderThan.value && now - file.modified >= *flags.partialOlderThan.value;
    decisions.push_back({.file = &file, .partial = true, .reasons = 0, .remove = stale, .failure = std::nullopt});
  }
  return decisions;
}

std::string reasonText(const Decision& decision, std::chrono::sys_seconds now) {
  if (decision.partial) {
    return decision.remove ? fmt::format("unfinished, idle {}", formatAge(now - decision.file->modified))
                           : "unfinished";
  }
  // Comes before the reasons, which stay 0 for such archives and would not explain the removal.
  if (decision.removeAll) return "every archive of its database, as --remove-db asks";
  std::string text;
  // The separator goes in front of each name but the first. With no names the text stays empty,
  // and renderDecisions then drops the last cell.
  for (const std::string& name : backup::keepReasonNames(decision.reasons)) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void renderDecisions(std::ostream& out, const std::vector<Decision>& decisions, bool dryRun,
                     std::chrono::sys_seconds now) {
  std::string table;
  for (const Decision& decision : decisions) {
    const char* action = !decision.remove ? "keep" : dryRun ? "would remove" : "remove";
    std::string note = reasonText(decision, now);
    // A failure replaces the reason, so the row says remove and then what went wrong.
    if (decision.failure) note = "failed: " + decision.failure->text();
    // An empty last cell would pad the file name out with trailing blanks.
    table +=
        fmt::format("{}\t{}{}{}\n", action, escapeControls(decision.file->fileName), note.empty() ? "" : "\t", note);
  }
  out << alignColumns(table);
}

struct Tally {
  std::size_t kept = 0;
  std::size_t removed = 0;
  std::size_t failed = 0;
  std::int64_t removedBytes = 0;
};

// Each decision lands in exactly one of the three counts. kept includes the .partial files left
// alone, and the bytes grow only with files removed. A dry run sets no failure, so there removed
// counts what would go.
Tally tally(const std::vector<Decision>& decisions) {
  Tally sum;
  for (const Decision& decision : decisions) {
    if (!decision.remove) {
      ++sum.kept;
    } else if (decision.failure) {
      ++sum.failed;
    } else {
      ++sum.removed;
      sum.removedBytes += decision.file->bytes;
    }
  }
  return sum;
}

// The flags use 0 for a rule not given; the document says null, so that 0 is not read as a rule
// that keeps nothing.
Json ruleJson(unsigned count) { return count == 0 ? Json(nullptr) : Json(count); }

// What every prune document begins with: what was asked.
Json pruneRequestJson(Json directory, const PruneFlags& flags, const std::vector<std::string>& warnings) {
  Json out = newJsonDocument();
  out["directory"] = std::move(directory);
  // Holds a value only for a single name: with two names it is null, and databases lists both.
  out["database"] = flags.dbs.size() == 1 ? Json(flags.dbs.front()) : Json(nullptr);
  out["dry_run"] = flags.dryRun;
  out["databases"] = flags.dbs.empty() ? Json(nullptr) : Json(flags.dbs);
  // An empty list when --remove-db is not given, unlike databases, where null stands for no limit.
  out["remove_databases"] = flags.removeDbs;
  out["warnings"] = warnings;
  out["rules"] = {{"keep_last", ruleJson(flags.rules.last)},
                  {"keep_daily", ruleJson(flags.rules.daily)},
                  {"keep_weekly", ruleJson(flags.rules.weekly)},
                  {"keep_monthly", ruleJson(flags.rules.monthly)},
                  {"partial_older_than_seconds",
                   flags.partialOlderThan.value ? Json(flags.partialOlderThan.value->count()) : Json(nullptr)}};
  return out;
}

Json pruneJson(const backup::Place& place, const PruneFlags& flags, const std::vector<Decision>& decisions,
               const std::vector<std::string>& warnings, std::chrono::sys_seconds now) {
  Json out = pruneRequestJson(place.label(), flags, warnings);
  out["archives"] = Json::array();
  out["partials"] = Json::array();
  for (const Decision& decision : decisions) {
    Json row = archiveFileJson(*decision.file, now, decision.partial);
    // Also says remove in a dry run and after a failed removal; dry_run at the top and error in
    // the row tell these cases apart.
    row["action"] = decision.remove ? "remove" : "keep";
    // Worked out anew from the date, since an archive going under --remove-db carries no reason
    // even when its name is dated ahead.
    row["dated_in_future"] = !decision.partial && datedInFuture(*decision.file, now);
    if (!decision.partial) row["reasons"] = backup::keepReasonNames(decision.reasons);
    row["error"] = decision.failure ? Json(decision.failure->text()) : Json(nullptr);
    out[decision.partial ? "partials" : "archives"].push_back(std::move(row));
  }
  const Tally sum = tally(decisions);
  out["kept"] = sum.kept;
  out["removed"] = {{"files", sum.removed}, {"bytes", sum.removedBytes}};
  // Null because the run got as far as its decisions; a file that could not be removed has its
  // error in its own row.
  out["error"] = nullptr;
  return out;
}

// The document of a run stopped before it could decide anything, and why.
Status pruneStopped(const cli::CommandEnv& env, const PruneFlags& flags, const std::string* path, const Error& error) {
  if (flags.json) {
    Json out = pruneRequestJson(path != nullptr ? Json(*path) : Json(nullptr), flags, {});
    out["archives"] = Json::array();
    out["partials"] = Json::array();
    out["kept"] = 0;
    out["removed"] = {{"files", 0}, {"bytes", 0}};
    out["error"] = error.text();
    writeJson(env.console.out, out);
  }
  // The document does not stand in for the failure: the error is returned with or without --json.
  return fail(error);
}

std::string summary(const Tally& sum, bool dryRun) {
  const std::string removed = fmt::format("{} {} file{} ({})", dryRun ? "would remove" : "removed", sum.removed,
                                          sum.removed == 1 ? "" : "s", humanBytes(sum.removedBytes));
  return fmt::format("{}, kept {}\n", removed, sum.kept);
}

Status removalError(const std::vector<Decision>& decisions, const backup::Place& place) {
  const Tally sum = tally(decisions);
  if (sum.failed == 0) return {};
  for (const Decision& decision : decisions) {
    if (!decision.failure) continue;
    // Carries the first failure only, with the totals around it: 2 failed and 3 removed read as "2
    // of 5 files".
    const Error failed = decision.failure->context(
        fmt::format("prune could not remove {} of {} files", sum.failed, sum.failed + sum.removed));
    return fail(failed.rewritten(
        fmt::format("{}; check that this user may write to {}", failed.text(), escapeControls(place.label()))));
  }
  return {};
}

Status runPrune(const cli::CommandEnv& env, const PruneFlags& flags, const std::string& path) {
  // Checked before the place is opened, so this refusal needs no access to it. --remove-db alone
  // is request enough to go on.
  if (flags.rules.empty() && flags.removeDbs.empty()) {
    return pruneStopped(
        env, flags, &path,
        Error("prune needs a keep rule, or it would remove everything but the newest archives: pass --keep-last N, "
              "--keep-daily N, --keep-weekly N or --keep-monthly N"));
  }
  Result<std::unique_ptr<backup::Place>> place = openDirArgument(path, placeOptions(env.console.err));
  if (!place) return pruneStopped(env, flags, &path, place.error());
  const Result<backup::ArchiveListing> listing = (*place)->list();
  if (!listing) return pruneStopped(env, flags, &path, listing.error());

  // One reading for the whole run, in whole seconds, so that the decisions, the ages shown and the
  // document agree.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<Decision> decisions = decide(*listing, flags, now);
  std::vector<backup::ArchiveFile> kept;
  for (const Decision& decision : decisions) {
    // Only archives that stay are looked at for future dates; the warning says that the archive is
    // kept, which would be false for one going under --remove-db.
    if (!decision.partial && !decision.remove) kept.push_back(*decision.file);
  }
  const std::vector<std::string> warnings =
      futureWarnings(**place, kept, now, "it is kept, and the rules keep among the others");
  // With --json the warnings stand in the document instead.
  if (!flags.quiet && !flags.json) {
    for (const std::string& warning : warnings) env.console.err << "warning: " << warning << "\n";
  }
  if (!flags.dryRun) {
    for (Decision& decision : decisions) {
      if (!decision.remove) continue;
      // A failure is recorded and the loop goes on, so one file that cannot be removed does not
      // hold up the rest.
      if (Status removed = (*place)->remove(*decision.file); !removed) decision.failure = removed.error();
    }
  }

  if (flags.json) {
    writeJson(env.console.out, pruneJson(**place, flags, decisions, warnings, now));
  } else if (!flags.quiet || flags.dryRun) {
    // A dry run prints its plan even when quiet: the plan is all it does.
    renderDecisions(env.console.out, decisions, flags.dryRun, now);
    env.console.out << summary(tally(decisions), flags.dryRun);
  }
  // Flushed before the note below, so that on a shared terminal standard error does not overtake
  // the report.
  env.console.out.flush();
  const bool partialsLeft = std::ranges::any_of(decisions, [](const Decision& d) { return d.partial && !d.remove; });
  // The hint helps only while --partial-older-than is unset; with it set, the .partial files left
  // are merely too young.
  if (partialsLeft && !flags.partialOlderThan.value && !flags.quiet) {
    env.console.err << "note: .partial files are left alone; pass --partial-older-than DURATION to remove those "
                       "nothing has written to for that long\n";
  }
  // Comes after the output, so that the report is written even when the command then fails.
  return removalError(decisions, **place);
}

}  // namespace

std::unique_ptr<cli::Command> newPruneCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "prune DIR", "Remove the archives no keep rule wants", kPruneLong);
  command->examples = kPruneExamples;
  command->argCandidates = {.words = {}, .directories = true, .fileSuffix = ""};
  // The options write through references into this object, and both lambdas below read it when
  // called; their shared ownership keeps it alive for as long as the command holds them.
  auto flags = std::make_shared<PruneFlags>();
  CLI::App& app = *command->app;
  cli::addListFlag(app, "--db", flags->dbs, "prune only the archives of these databases");
  cli::addListFlag(app, "--remove-db", flags->removeDbs,
                   "remove every archive of these databases, the newest too (a database retired, a stray archive)");
  cli::addCountFlag(app, "--keep-last", flags->rules.last, "keep the N newest archives of each database");
  cli::addCountFlag(app, "--keep-daily", flags->rules.daily,
                    "keep the newest archive of each of the last N days that have one");
  cli::addCountFlag(app, "--keep-weekly", flags->rules.weekly,
                    "keep the newest archive of each of the last N weeks that have one");
  cli::addCountFlag(app, "--keep-monthly", flags->rules.monthly,
                    "keep the newest archive of each of the last N months that have one");
  cli::addDurationFlag(app, "--partial-older-than", flags->partialOlderThan,
                       "also remove .partial files nothing has written to for this long (2d)");
  app.add_flag("--dry-run", flags->dryRun, "print what would be kept and removed, and remove nothing");
  app.add_flag("--json", flags->json, "print what was kept and removed as one JSON document");
  cli::addQuietFlag(app, flags->quiet);
  // Exactly one operand, which is what lets run take args.front() without a test.
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 1); };
  command->run = [env, flags](const cli::Command& self) {
    // A copy, so that the names databasesFilter returns replace --db for this run while the parsed
    // flags stay as they were.
    PruneFlags resolved = *flags;
    Result<std::vector<std::string>> dbs = databasesFilter(env.globals, flags->dbs);
    // Passes the parsed flags, since resolved has no filtered names yet; the document then shows
    // --db as it was given.
    if (!dbs) return pruneStopped(env, *flags, &self.args.front(), dbs.error());
    resolved.dbs = *std::move(dbs);
    return runPrune(env, resolved, self.args.front());
  };
  // The parser may have stopped before it read --json; the root read it off the command line.
  command->reportUsageError = [env, flags](const Error& error) {
    // May hold only the flags read before the parser stopped; the others show their defaults in
    // the document.
    PruneFlags asked = *flags;
    asked.json = true;
    return pruneStopped(env, asked, nullptr, error);
  };
  return command;
}

}  // namespace kelvane::cmd
