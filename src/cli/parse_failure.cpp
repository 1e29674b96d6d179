/*
 * Turns an exception from the CLI11 parser into a usage error tied to the command it concerns.
 * parseFailure tells the cases apart by the exception's dynamic type, then looks at the parser's
 * leftover words or option counts for the detail the message needs. A case that yields no such
 * detail falls through to the parser's own text.
 */
#include "cli/parse_failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/root.h"
#include "support/text/quote.h"
#include "support/text/suggest.h"

namespace kelvane::cli {
namespace {

// A one-letter name is too short for "close to" to mean anything.
constexpr std::size_t kShortestSuggested = 2;

Error unknownFlag(const Root& root, const Command& command, const std::string& word, const std::string& fallback) {
  // Cuts off an attached value, so "--dbb=x" is reported and compared as "--dbb".
  const std::string flag = word.substr(0, word.find('='));
  // Counts what follows the leading dashes: 3 for "--out", 1 for "-o". A word of dashes alone has
  // no such position, and the min turns npos into a count of 0.
  const std::size_t letters = flag.size() - std::min(flag.find_first_not_of('-'), flag.size());
  std::vector<std::string> names;
  for (const CommandSummary& summary : summarizeTree(root)) {
    // Matched by address, so `command` must be the object in the root's tree and not a copy.
    if (summary.command != &command) continue;
    for (const FlagSummary& known : summary.allFlags()) {
      if (!known.longName.empty()) names.push_back(known.longName);
    }
  }
  if (names.empty()) return usageError(command, Error(fallback));  // a command the tree does not list
  // Compared with their dashes, so that "-out" still finds "--out".
  std::vector<std::string> close;
  if (letters >= kShortestSuggested) close = suggestionsFor(flag, names, Closeness::kSpelling);
  return usageError(command,
                    Error(fmt::format("unknown flag {} for {}", quote(flag), quote(commandPath(*command.app)))), close);
}

// The flag taking a single value that the command line gave more than once.
const CLI::Option* repeatedFlag(const Root& root, const Command* selected) {
  // The root's flags are searched as well, since they too can be what was repeated.
  std::vector<const CLI::App*> apps{root.app.get()};
  if (selected != nullptr) apps.push_back(selected->app);
  for (const CLI::App* app : apps) {
    for (const CLI::Option* option : app->get_options()) {
      // The policy test passes over flags that may be repeated, such as those of addListFlag.
      if (option->nonpositional() && option->get_expected_max() == 1 && option->count() > 1 &&
          option->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw) {
        return option;
      }
    }
  }
  return nullptr;
}

}  // namespace

Error parseFailure(const Root& root, const Command* selected, const CLI::ParseError& error) {
  const Command& command = selected == nullptr ? root.command : *selected;
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    for (const std::string& word : root.app->remaining(true)) {
      // The first leftover word with a dash decides; stray plain words are left to the last
      // return.
      if (word.starts_with('-')) return unknownFlag(root, command, word, error.what());
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // A mismatch can have other causes, such as a missing value, so the message depends on finding
    // a repeated flag.
    if (const CLI::Option* option = repeatedFlag(root, selected); option != nullptr) {
      return usageError(command, Error(fmt::format("flag {} given more than once", option->get_name())));
    }
  }
  return usageError(command, Error(error.what()));
}

}  // namespace kelvane::cli
