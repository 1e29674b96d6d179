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
#include "cli/quiet_flag.h"
#include "cli/text_flag.h"
#include "cmd/commands.h"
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
    "removed, and at least one rule is required.\n"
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

struct PruneFlags {
  std::string db;
  backup::KeepRules rules;
  cli::DurationFlag partialOlderThan;
  bool dryRun = false;
  bool json = false;
  bool quiet = false;
};

// What prune decided for one file, and what came of it.
struct Decision {
  const backup::ArchiveFile* file = nullptr;
  bool partial = false;
  backup::KeepReasons reasons = 0;  // for an archive kept
  bool remove = false;
  std::optional<Error> failure;
};

// Archives first, each database's newest first; then the .partial files.
std::vector<Decision> decide(const backup::ArchiveListing& listing, const PruneFlags& flags,
                             std::chrono::sys_seconds now) {
  std::vector<std::string> databases;
  for (const backup::ArchiveFile& file : listing.archives) {
    if (std::ranges::find(databases, file.name.database) == databases.end()) databases.push_back(file.name.database);
  }
  std::vector<Decision> decisions;
  for (const std::string& database : databases) {
    std::vector<const backup::ArchiveFile*> files;
    std::vector<std::chrono::sys_seconds> times;
    for (const backup::ArchiveFile& file : listing.archives) {
      if (file.name.database != database) continue;
      files.push_back(&file);
      times.push_back(file.name.time);
    }
    const std::vector<backup::KeepReasons> reasons = backup::keepReasons(times, flags.rules);
    for (std::size_t i = 0; i < files.size(); ++i) {
      decisions.push_back({.file = files[i],
                           .partial = false,
                           .reasons = reasons[i],
                           .remove = reasons[i] == 0,
                           .failure = std::nullopt});
    }
  }
  for (const backup::ArchiveFile& file : listing.partials) {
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
  std::string text;
  for (const std::string& name : backup::keepReasonNames(decision.reasons)) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void renderDecisions(std::ostream& out, const std::vector<Decision>& decisions, bool dryRun,
                     std::chrono::sys_seconds now) {
  std::string table;
  for (const Decision& decision : decisions) {
    const char* action = !decision.remove ? "keep" : dryRun ? "would remove" : "remove";
    std::string note = reasonText(decision, now);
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

Json ruleJson(unsigned count) { return count == 0 ? Json(nullptr) : Json(count); }

Json pruneJson(const backup::Place& place, const PruneFlags& flags, const std::vector<Decision>& decisions,
               std::chrono::sys_seconds now) {
  Json out = newJsonDocument();
  out["directory"] = place.label();
  out["database"] = flags.db.empty() ? Json(nullptr) : Json(flags.db);
  out["dry_run"] = flags.dryRun;
  out["rules"] = {{"keep_last", ruleJson(flags.rules.last)},
                  {"keep_daily", ruleJson(flags.rules.daily)},
                  {"keep_weekly", ruleJson(flags.rules.weekly)},
                  {"keep_monthly", ruleJson(flags.rules.monthly)},
                  {"partial_older_than_seconds",
                   flags.partialOlderThan.value ? Json(flags.partialOlderThan.value->count()) : Json(nullptr)}};
  out["archives"] = Json::array();
  out["partials"] = Json::array();
  for (const Decision& decision : decisions) {
    Json row = archiveFileJson(*decision.file, now, decision.partial);
    row["action"] = decision.remove ? "remove" : "keep";
    if (!decision.partial) row["reasons"] = backup::keepReasonNames(decision.reasons);
    row["error"] = decision.failure ? Json(decision.failure->text()) : Json(nullptr);
    out[decision.partial ? "partials" : "archives"].push_back(std::move(row));
  }
  const Tally sum = tally(decisions);
  out["kept"] = sum.kept;
  out["removed"] = {{"files", sum.removed}, {"bytes", sum.removedBytes}};
  return out;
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
    const Error failed = decision.failure->context(
        fmt::format("prune could not remove {} of {} files", sum.failed, sum.failed + sum.removed));
    return fail(failed.rewritten(
        fmt::format("{}; check that this user may write to {}", failed.text(), escapeControls(place.label()))));
  }
  return {};
}

Status runPrune(const cli::CommandEnv& env, const PruneFlags& flags, const std::string& path) {
  if (flags.rules.empty()) {
    return fail(
        "prune needs a keep rule, or it would remove everything but the newest archives: pass --keep-last N, "
        "--keep-daily N, --keep-weekly N or --keep-monthly N");
  }
  Result<std::unique_ptr<backup::Place>> place = backup::openPlace(path);
  if (!place) return fail(place.error());
  const Result<backup::ArchiveListing> listing = (*place)->list(flags.db);
  if (!listing) return std::unexpected(listing.error());

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<Decision> decisions = decide(*listing, flags, now);
  if (!flags.dryRun) {
    for (Decision& decision : decisions) {
      if (!decision.remove) continue;
      if (Status removed = (*place)->remove(*decision.file); !removed) decision.failure = removed.error();
    }
  }

  if (flags.json) {
    writeJson(env.console.out, pruneJson(**place, flags, decisions, now));
  } else if (!flags.quiet || flags.dryRun) {
    // A dry run prints its plan even when quiet: the plan is all it does.
    renderDecisions(env.console.out, decisions, flags.dryRun, now);
    env.console.out << summary(tally(decisions), flags.dryRun);
  }
  env.console.out.flush();
  const bool partialsLeft = std::ranges::any_of(decisions, [](const Decision& d) { return d.partial && !d.remove; });
  if (partialsLeft && !flags.partialOlderThan.value && !flags.quiet) {
    env.console.err << "note: .partial files are left alone; pass --partial-older-than DURATION to remove those "
                       "nothing has written to for that long\n";
  }
  return removalError(decisions, **place);
}

}  // namespace

std::unique_ptr<cli::Command> newPruneCmd(CLI::App& root, const cli::CommandEnv& env) {
  auto command = cli::addCommand(root, "prune DIR", "Remove the archives no keep rule wants", kPruneLong);
  command->examples = kPruneExamples;
  command->argCandidates = {.words = {}, .directories = true, .fileSuffix = ""};
  auto flags = std::make_shared<PruneFlags>();
  CLI::App& app = *command->app;
  cli::addTextFlag(app, "--db", "NAME", flags->db, "only the archives of this database");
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
  command->checkArgs = [](const cli::Command& self) { return cli::exactArgs(self, 1); };
  command->run = [env, flags](const cli::Command& self) { return runPrune(env, *flags, self.args.front()); };
  return command;
}

}  // namespace kelvane::cmd
