/*
 * Flattens the command tree held by the CLI11 parser into plain summaries for the script
 * generators. Each named option becomes a FlagSummary, which takes its value candidates from the
 * command that owns it. The root's entry comes first and the listed commands follow; global flags
 * that a command reads are kept apart as inherited until allFlags joins the two lists.
 */
#include "cli/command_tree.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "cli/root.h"

namespace kelvane::cli {
namespace {

FlagSummary summarize(const CLI::Option& option, const Command& owner) {
  FlagSummary flag;
  if (!option.get_lnames().empty()) flag.longName = "--" + option.get_lnames().front();
  if (!option.get_snames().empty()) flag.shortName = "-" + option.get_snames().front();
  flag.takesValue = option.get_expected_max() > 0;
  if (flag.takesValue) flag.typeName = option.get_type_name();
  flag.help = option.get_description();
  flag.defaultText = option.get_default_str();
  flag.repeatable = option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
  // Candidates are keyed by the long name with its dashes, such as "--out". A flag with no entry
  // keeps empty values.
  if (const auto found = owner.flagCandidates.find(flag.longName); found != owner.flagCandidates.end()) {
    flag.values = found->second;
  }
  return flag;
}

// The name without its dashes, by which the help sorts flags too.
std::string_view bareName(const FlagSummary& flag) {
  const std::string& name = flag.longName.empty() ? flag.shortName : flag.longName;
  // For "--out" this gives "out", for "-h" just "h". The name must hold something besides dashes:
  // on an empty one substr would get npos and throw.
  return std::string_view(name).substr(name.find_first_not_of('-'));
}

std::vector<FlagSummary> summarize(const std::vector<const CLI::Option*>& options, const Command& owner) {
  std::vector<FlagSummary> flags;
  for (const CLI::Option* option : options) {
    // Positionals have neither a long nor a short name, so bareName could not sort them.
    if (option->nonpositional()) flags.push_back(summarize(*option, owner));
  }
  std::ranges::sort(flags, {}, bareName);
  return flags;
}

// "restore ARCHIVE" names one argument, "backup" none.
std::size_t argumentsNamed(const std::string& use) { return static_cast<std::size_t>(std::ranges::count(use, ' ')); }

}  // namespace

std::vector<FlagSummary> CommandSummary::allFlags() const {
  std::vector<FlagSummary> all = flags;
  all.insert(all.end(), inherited.begin(), inherited.end());
  return all;
}

std::vector<const CLI::Option*> globalFlagsOf(const Root& root, const Command& command) {
  if (!command.usesGlobalFlags) return {};
  // usesDbFlag counts only when usesGlobalFlags is set too, since the line above has already
  // returned otherwise.
  if (!command.usesDbFlag) return {root.globals.mongoUriOption};
  return {root.globals.mongoUriOption, root.globals.dbOption};
}

std::vector<CommandSummary> summarizeTree(const Root& root) {
  std::vector<CommandSummary> summaries;
  summaries.push_back({.command = &root.command,
                       .name = {},
                       .flags = summarize(std::as_const(*root.app).get_options(), root.command),
                       .inherited = {},
                       .maxArgs = 0,
                       .args = {}});
  for (const Command* command : listedCommands(root)) {
    // Inherited flags look up their candidates in root.command, not in the command that reads
    // them.
    summaries.push_back({.command = command,
                         .name = command->app->get_name(),
                         .flags = summarize(std::as_const(*command->app).get_options(), *command),
                         .inherited = summarize(globalFlagsOf(root, *command), root.command),
                         .maxArgs = argumentsNamed(command->use),
                         .args = command->argCandidates});
  }
  return summaries;
}

}  // namespace kelvane::cli
