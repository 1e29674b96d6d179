/*
 * Builds the help of one command as a list of sections, joined at the end with a blank line
 * between them. renderHelp decides which sections exist and in what order; the helpers above it
 * format single sections and the parts of a flag's line. Tables are laid out in two passes, the
 * first finding the widest entry and the second padding the others to it.
 */
#include "cli/help.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "support/text/quote.h"

namespace kelvane::cli {
namespace {

// Command names are padded to at least this width, as cobra does.
constexpr std::size_t kMinNamePadding = 11;

// CLI11 gives an option that takes no value an expected maximum of zero.
bool isSwitch(const CLI::Option& option) { return option.get_expected_max() == 0; }

// The name without its dashes, which is the sort key. The option must have a short or a long name:
// a positional has neither, and front() of an empty list is undefined.
std::string flagName(const CLI::Option& option) {
  return option.get_lnames().empty() ? option.get_snames().front() : option.get_lnames().front();
}

// "  -h, --help" or "      --db NAME"
std::string flagSpelling(const CLI::Option& option) {
  // The five blanks are as wide as "  -h,", so long names start in the same column with or without
  // a short one.
  std::string spelling = option.get_snames().empty() ? "     " : fmt::format("  -{},", option.get_snames().front());
  if (!option.get_lnames().empty()) spelling += fmt::format(" --{}", option.get_lnames().front());
  if (!isSwitch(option) && !option.get_type_name().empty()) spelling += " " + option.get_type_name();
  return spelling;
}

std::string flagUsage(const CLI::Option& option) {
  std::string usage = option.get_description();
  if (!isSwitch(option) && !option.get_default_str().empty()) {
    usage += defaultSuffix(option.get_default_str());
  }
  return usage;
}

// One line per flag, sorted by name, the usages lined up three spaces after
// the longest spelling.
std::string flagLines(std::vector<const CLI::Option*> options) {
  std::ranges::sort(options, {}, [](const CLI::Option* option) { return flagName(*option); });
  std::size_t width = 0;
  for (const CLI::Option* option : options) width = std::max(width, flagSpelling(*option).size());
  std::string lines;
  for (const CLI::Option* option : options) {
    const std::string spelling = flagSpelling(*option);
    // width is the maximum over these same spellings, so the subtraction can't wrap. With "
    // --db NAME" (15) as the longest, "  -h, --help" (12) is followed by 15 - 12 + 3 = 6 blanks.
    lines += spelling + std::string(width - spelling.size() + 3, ' ') + flagUsage(*option) + "\n";
  }
  return lines;
}

// Drops positionals, which flagName can't name.
std::vector<const CLI::Option*> localFlags(const CLI::App& app) {
  std::vector<const CLI::Option*> flags;
  for (const CLI::Option* option : app.get_options()) {
    if (option->nonpositional()) flags.push_back(option);
  }
  return flags;
}

// Each line of the examples two spaces in, blank lines left blank.
std::string examplesSection(const std::string& examples) {
  std::string section = "Examples:\n";
  std::size_t start = 0;
  // With `<=`, a text ending in a newline gets one more turn: "a\n" gives "  a" and then a blank
  // line, while "a\nb" gives just its two lines.
  while (start <= examples.size()) {
    std::size_t end = examples.find('\n', start);
    if (end == std::string::npos) end = examples.size();
    const std::string_view line = std::string_view(examples).substr(start, end - start);
    section += line.empty() ? "\n" : fmt::format("  {}\n", line);
    start = end + 1;
  }
  return section;
}

// The "[flags]" line needs a parent, whose path goes before `use`; the root has none and so shows
// at most the "[command]" line.
std::string usageSection(const Command& command, bool hasSubcommands) {
  std::string section = "Usage:\n";
  const CLI::App* parent = command.app->get_parent();
  if (parent != nullptr) {
    section += fmt::format("  {} {} [flags]\n", commandPath(*parent), command.use);
  }
  if (hasSubcommands) section += fmt::format("  {} [command]\n", commandPath(*command.app));
  return section;
}

std::string commandsSection(const std::vector<const Command*>& subcommands) {
  std::size_t width = kMinNamePadding;
  for (const Command* sub : subcommands) width = std::max(width, sub->app->get_name().size());
  std::string section = "Available Commands:\n";
  for (const Command* sub : subcommands) {
    // The name is padded to the width and one blank follows: at the minimum of 11, "list" has 7 +
    // 1 = 8 blanks before its text.
    section += fmt::format("  {:<{}} {}\n", sub->app->get_name(), width, sub->shortHelp);
  }
  return section;
}

// Each name two spaces in, the texts lined up three spaces after the longest.
std::string referenceSection(const ReferenceList& list) {
  std::size_t width = 0;
  for (const ReferenceEntry& entry : list.entries) width = std::max(width, entry.name.size());
  std::string section = list.title + ":\n";
  for (const ReferenceEntry& entry : list.entries) {
    section += fmt::format("  {:<{}}   {}\n", entry.name, width, entry.text);
  }
  return section;
}

// Digits alone count as a number, so "26h", "-1" and "1.5" are treated as texts, and so is the
// empty string.
bool isNumber(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string renderHelp(const Command& command, const std::vector<const Command*>& subcommands,
                       const std::vector<const CLI::Option*>& inherited) {
  std::vector<std::string> sections;
  sections.push_back(command.longHelp.empty() ? command.shortHelp : command.longHelp);
  if (!command.examples.empty()) sections.push_back(examplesSection(command.examples));
  sections.push_back(usageSection(command, !subcommands.empty()));
  if (!subcommands.empty()) sections.push_back(commandsSection(subcommands));
  sections.push_back("Flags:\n" + flagLines(localFlags(*command.app)));
  if (!inherited.empty()) sections.push_back("Global Flags:\n" + flagLines(inherited));
  if (!subcommands.empty()) {
    sections.push_back(
        fmt::format("Use \"{} [command] --help\" for more information about a command.\n", commandPath(*command.app)));
  }
  // These lists come after the closing hint, in the order the command holds them.
  for (const ReferenceList& list : command.reference) {
    if (!list.manualOnly) sections.push_back(referenceSection(list));
  }
  std::string help;
  for (std::string& section : sections) {
    if (!help.empty()) help += "\n";
    // A section that already ends in a newline gets no second one, so the separator added above
    // leaves exactly one blank line after such a text as "Flags:\n...\n".
    if (!section.ends_with('\n')) section += '\n';
    help += section;
  }
  return help;
}

std::string defaultSuffix(std::string_view defaultText) {
  return fmt::format(" (default {})", isNumber(defaultText) ? std::string(defaultText) : quote(defaultText));
}

}  // namespace kelvane::cli
