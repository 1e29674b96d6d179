#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/candidates.h"
#include "cli/command.h"

namespace kelvane::cli {

struct Root;

// A flag as completion scripts and the manual page present it.
struct FlagSummary {
  std::string longName;   // "--out"
  std::string shortName;  // "-h", or empty
  std::string typeName;   // the value's placeholder, "DIR"; empty for a switch
  std::string help;
  std::string defaultText;
  bool takesValue = false;
  bool repeatable = false;  // a list flag, which adds to its list each time
  Candidates values;
};

// A command with every flag it accepts, read from the parser's tree, so that
// what the shells and the manual offer cannot drift from what it parses.
struct CommandSummary {
  const Command* command = nullptr;
  std::string name;                    // empty for kelvanectl itself
  std::vector<FlagSummary> flags;      // its own, in the order its help lists them
  std::vector<FlagSummary> inherited;  // kelvanectl's own that it reads as well
  std::size_t maxArgs = 0;             // as many as its use line names
  Candidates args;

  // Its own flags and the inherited ones together.
  std::vector<FlagSummary> allFlags() const;
};

// kelvanectl itself first, then every command its help lists, in that order.
std::vector<CommandSummary> summarizeTree(const Root& root);

// The root's flags that `command` reads too, which its help shows.
std::vector<const CLI::Option*> globalFlagsOf(const Root& root, const Command& command);

}  // namespace kelvane::cli
