#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/candidates.h"
#include "console/console.h"
#include "support/error/error.h"

// The command-line parser's side of a command: its parser node, texts and
// argument rule, independent of what any command does.
namespace kelvane::cli {

// The root's persistent flags as the parser left them. A flag counts as given
// when it appeared on the command line, even with an empty value.
struct GlobalFlags {
  std::string mongoUri;
  std::string db;
  CLI::Option* mongoUriOption = nullptr;
  CLI::Option* dbOption = nullptr;
};

// What every subcommand is built with.
struct CommandEnv {
  const GlobalFlags& globals;
  console::Console& console;
  std::string version;
};

// One entry of a reference list: an environment variable, an exit status, a
// file, and what it means.
struct ReferenceEntry {
  std::string name;
  std::string text;
};

// A titled list the help shows after the flags ("Exit Status") and the manual
// page as a section of its own ("EXIT STATUS"); some are for the page alone.
struct ReferenceList {
  std::string title;
  std::vector<ReferenceEntry> entries;
  bool manualOnly = false;
};

// One command: its parser node, the texts its help shows, its positional
// arguments as parsed, the rule they must meet, and its run operation.
struct Command {
  CLI::App* app = nullptr;
  std::string use;  // the usage line without the program name: "restore ARCHIVE"
  std::string shortHelp;
  std::string longHelp;
  // Shown after the long help, indented: "# what it does" lines, each
  // followed by its command line, with a blank line between examples.
  std::string examples;
  // What a shell's completion offers for the positional arguments and, by
  // long name ("--out"), for the values of flags; nothing when not listed.
  Candidates argCandidates;
  std::map<std::string, Candidates> flagCandidates;
  std::vector<std::string> args;
  // Whether it reads --mongo-uri and --db; only then does its help show them.
  bool usesGlobalFlags = false;
  // Off for a command that reads the connection string alone and names its
  // database itself: its help shows --mongo-uri without --db.
  bool usesDbFlag = true;
  std::vector<ReferenceList> reference;
  // The exit status of a failure, its usage errors included: 1, or 2 for a
  // command whose 1 is a verdict (diff's "the archives differ", as diff(1)).
  int failureStatus = 1;
  std::function<Status(const Command&)> checkArgs;
  std::function<Status(const Command&)> run;
  // Told of a usage error when the command line asks for --json, for a
  // command whose document is promised for every run; returns the status
  // the run ends with. Absent: the error line alone.
  std::function<Status(const Error&)> reportUsageError;
};

// Registers a subcommand named by the first word of `use`, with its help flag
// and a positional list that catches every argument, so that the argument
// rule, not the parser, judges their number.
std::unique_ptr<Command> addCommand(CLI::App& root, std::string use, std::string shortHelp, std::string longHelp);

// "kelvanectl backup": the names from the root down to `app`.
std::string commandPath(const CLI::App& app);

// Argument rules: "accepts %d arg(s), received %d", and no positional at all.
Status exactArgs(const Command& command, std::size_t count);
Status noArgs(const Command& command);

// Every usage error, in one form that says what the command takes and where
// to read more: "<error>: kelvanectl restore takes ARCHIVE; run 'kelvanectl
// restore --help'", or with the names close to a word it did not know
// "<error>; did you mean "x"? kelvanectl restore takes ...". For kelvanectl
// itself the tail is "run 'kelvanectl --help'".
Error usageError(const Command& command, const Error& error, const std::vector<std::string>& closeNames = {});

}  // namespace kelvane::cli
