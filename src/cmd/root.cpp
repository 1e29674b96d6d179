#include "cmd/root.h"

#include "cmd/commands.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "cli/completion/completion.h"
#include "cli/help.h"
#include "cli/man_page.h"
#include "cli/parse_failure.h"
#include "cli/text_flag.h"
#include "support/text/quote.h"
#include "support/text/suggest.h"
#include "support/thread/guarded.h"

namespace kelvane::cmd {

const Sentinel kErrReported{"reported in the JSON document"};
const Sentinel kErrArchivesDiffer{"the archives differ"};

namespace {

constexpr const char* kRootShort = "Back up and restore a Kelvane control plane";
constexpr const char* kRootLong =
    "kelvanectl backs up and restores the MongoDB database behind a Kelvane\n"
    "control plane.\n"
    "\n"
    "It talks to MongoDB directly and never to the Kelvane API, so it works\n"
    "against a control plane that is down, half-migrated, or gone.\n"
    "\n"
    "KEY_ENCRYPTION_KEY is never written into an archive. What an archive\n"
    "records is a fingerprint of it, so a restore can tell you that the key\n"
    "you hold is the wrong one before it writes a database nobody can read.";

constexpr const char* kHelpLong =
    "Help provides help for any command in the application.\n"
    "Simply type kelvanectl help [path to command] for full details.";

// What the root's help ends with and the manual page has sections for: the
// settings the environment gives, the verdicts a scheduler sees, the files
// written and where to read further.
std::vector<cli::ReferenceList> rootReference() {
  return {
      {.title = "Environment",
       .entries =
           {
               {"MONGO_URI", "MongoDB connection string, when --mongo-uri is not given"},
               {"MONGO_DB", "database name, when --db is not given; else the URI path names it"},
               {"KEY_ENCRYPTION_KEY",
                "the key the control plane encrypts with, 64 hexadecimal digits; never written "
                "into an archive"},
               {"KEY_ENCRYPTION_KEY_FILE",
                "instead of KEY_ENCRYPTION_KEY, a file holding the key, such as a mounted secret; setting both "
                "is an error"},
               {"TMPDIR",
                "where restore keeps an archive read from a pipe, and backup --out - a large collection "
                "(default /tmp)"},
           },
       .manualOnly = false},
      {.title = "Exit Status",
       .entries =
           {
               {"0", "success; help and version too; for diff, the two archives hold the same data"},
               {"1",
                "any failure, reported as one line \"error: ...\" on standard error; for diff, the archives differ "
                "(no error line)"},
               {"2",
                "for diff, any failure, as diff(1) gives it: an archive that cannot be read or fails its checks, a "
                "usage error"},
               {"129", "ended by SIGHUP, after cleaning up"},
               {"130", "interrupted by SIGINT (Ctrl-C), after cleaning up"},
               {"143", "ended by SIGTERM, after cleaning up"},
           },
       .manualOnly = false},
      {.title = "Files",
       .entries =
           {
               {"DIR/kelvane-backup-DATABASE-YYYYMMDDTHHMMSSZ.tar.gz",
                "the archive backup --out DIR writes, named after the database and its start in UTC"},
               {"DIR/kelvane-backup-DATABASE-YYYYMMDDTHHMMSSZ.tar.gz.partial",
                "the same archive while it is written; removed when backup fails or is interrupted"},
           },
       .manualOnly = true},
      {.title = "See Also",
       .entries =
           {
               {"/usr/share/doc/kelvanectl/README.md",
                "where to start: a tour, and the guide beside it in guide/, one page per task"},
               {"/usr/share/doc/kelvanectl/archive-format.md", "the layout of an archive and its manifest"},
               {"/usr/share/doc/kelvanectl/json-output.md", "the documents --json prints"},
               {"mongodump(1), mongorestore(1)", "MongoDB's own tools, for a database that is not a control plane"},
           },
       .manualOnly = true},
  };
}

std::string helpOf(const cli::Root& root, const cli::Command* command) {
  if (command == nullptr) return cli::renderHelp(root.command, cli::listedCommands(root), {});
  return cli::renderHelp(*command, {}, cli::globalFlagsOf(root, *command));
}

// The subcommand the parser selected, or nothing for the root itself.
const cli::Command* selectedCommand(const cli::Root& root) {
  const std::vector<CLI::App*> parsed = root.app->get_subcommands();
  if (parsed.empty()) return nullptr;
  for (const cli::Command* command : cli::listedCommands(root)) {
    if (command->app == parsed.front()) return command;
  }
  if (root.manual->app == parsed.front()) return root.manual.get();
  return nullptr;
}

std::vector<std::string> commandNames(const cli::Root& root) {
  std::vector<std::string> names;
  for (const cli::Command* command : cli::listedCommands(root)) names.push_back(command->app->get_name());
  return names;
}

Status unknownCommand(const cli::Root& root, const std::string& word) {
  const Error unknown(fmt::format("unknown command {} for {}", quote(word), quote(cli::commandPath(*root.app))));
  return fail(
      cli::usageError(root.command, unknown, suggestionsFor(word, commandNames(root), Closeness::kSpellingOrPrefix)));
}

// "help [command]": the help of the command named, or of the root.
Status runHelp(const cli::Root& root, const std::vector<std::string>& topic, console::Console& console) {
  if (topic.empty()) {
    console.out << helpOf(root, nullptr);
    return {};
  }
  if (topic.size() == 1) {
    for (const cli::Command* command : cli::listedCommands(root)) {
      if (command->app->get_name() == topic.front()) {
        console.out << helpOf(root, command);
        return {};
      }
    }
  }
  std::string words;
  for (const std::string& word : topic) words += (words.empty() ? "" : " ") + word;
  std::vector<std::string> close;
  if (topic.size() == 1) close = suggestionsFor(words, commandNames(root), Closeness::kSpellingOrPrefix);
  return fail(cli::usageError(*root.help, Error(fmt::format("unknown help topic {}", quote(words))), close));
}

bool takesValue(const cli::Root& root, const std::string& flag) {
  std::vector<const CLI::App*> apps{root.app.get()};
  for (const cli::Command* command : cli::listedCommands(root)) apps.push_back(command->app);
  return std::ranges::any_of(apps, [&](const CLI::App* app) {
    const CLI::Option* option = app->get_option_no_throw(flag);
    return option != nullptr && option->get_expected_max() > 0;
  });
}

// The parser reads "--db=" as a flag still waiting for its value and would
// take the next word for it; an empty value after "=" is a value, so it is
// handed over as a separate, empty word.
std::vector<std::string> separateEmptyValues(const cli::Root& root, const std::vector<std::string>& args) {
  std::vector<std::string> separated;
  bool flagsEnded = false;
  for (const std::string& arg : args) {
    if (arg == "--") flagsEnded = true;
    const std::string flag = arg.substr(0, arg.size() - 1);
    if (!flagsEnded && arg.starts_with("--") && arg.ends_with('=') && takesValue(root, flag)) {
      separated.push_back(flag);
      separated.emplace_back();
    } else {
      separated.push_back(arg);
    }
  }
  return separated;
}

// Whether the command line asks for --json, read off its words: a command
// line the parser refused may have stopped before it reached the flag.
bool jsonAsked(const std::vector<std::string>& commandLine) {
  for (const std::string& word : commandLine) {
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

// A usage error ends the run as any failure does; a command that promises
// its document for every run prints it for this one too.
Status usageFailed(const cli::Command* command, const std::vector<std::string>& commandLine, const Error& error) {
  if (command != nullptr && command->reportUsageError && jsonAsked(commandLine)) {
    return command->reportUsageError(error);
  }
  return fail(error);
}

// --db before the command names the database it works on; a command that
// works on none refuses it rather than leave it unread.
bool readsDatabaseFlag(const cli::Command& command) {
  return (command.usesGlobalFlags && command.usesDbFlag) || command.app->get_option_no_throw("--db") != nullptr;
}

Status runParsed(cli::Root& root, const std::vector<std::string>& commandLine, console::Console& console) {
  std::vector<std::string> args = separateEmptyValues(root, commandLine);
  std::ranges::reverse(args);  // the parser consumes from the back
  bool helpWanted = false;
  try {
    root.app->parse(args);
  } catch (const CLI::CallForHelp&) {
    helpWanted = true;
  } catch (const CLI::ParseError& error) {
    const cli::Command* selected = selectedCommand(root);
    return usageFailed(selected, commandLine, cli::parseFailure(root, selected, error));
  }
  if (!root.strayWords.empty()) return unknownCommand(root, root.strayWords.front());

  const cli::Command* command = selectedCommand(root);
  if (helpWanted) {
    console.out << helpOf(root, command);
    return {};
  }
  if (root.versionWanted) {
    if (command != nullptr) {
      return usageFailed(command, commandLine,
                         cli::usageError(*command, Error(fmt::format("the version flag belongs to kelvanectl alone, "
                                                                     "not to {}",
                                                                     quote(cli::commandPath(*command->app))))));
    }
    console.out << fmt::format("kelvanectl version {}\n", root.version);
    return {};
  }
  if (command == nullptr) {
    console.out << helpOf(root, nullptr);
    return {};
  }
  if (root.globals.dbOption->count() > 0 && !readsDatabaseFlag(*command)) {
    const Error unread(fmt::format("unknown flag \"--db\" for {}", quote(cli::commandPath(*command->app))));
    return usageFailed(command, commandLine, cli::usageError(*command, unread));
  }
  if (command == root.help.get()) return runHelp(root, command->args, console);
  if (Status valid = command->checkArgs(*command); !valid) {
    return usageFailed(command, commandLine, cli::usageError(*command, valid.error()));
  }
  return command->run(*command);
}

}  // namespace

std::unique_ptr<cli::Root> newRoot(std::string version, console::Console& console) {
  auto root = std::make_unique<cli::Root>();
  root->version = std::move(version);
  root->app = std::make_unique<CLI::App>(kRootShort, "kelvanectl");
  CLI::App& app = *root->app;
  root->command.app = &app;
  root->command.use = "kelvanectl";
  root->command.shortHelp = kRootShort;
  root->command.longHelp = kRootLong;
  root->command.reference = rootReference();

  app.set_help_flag("-h,--help", "help for kelvanectl");
  // Subcommands hand what they do not know to the root, which is how they see
  // the global flags; and once a command is chosen, a later word naming
  // another command is an argument, not a second command.
  app.fallthrough();
  app.require_subcommand(0, 1);
  root->globals.mongoUriOption =
      cli::addTextFlag(app, "--mongo-uri", "URI", root->globals.mongoUri, "MongoDB connection string (env MONGO_URI)");
  root->globals.dbOption =
      cli::addTextFlag(app, "--db", "NAME", root->globals.db, "database name (env MONGO_DB, or the URI path)");
  app.add_flag("-v,--version", root->versionWanted, "version for kelvanectl");
  app.add_option("command", root->strayWords);

  const cli::CommandEnv env{root->globals, console, root->version};
  root->commands.push_back(newBackupCmd(app, env));
  root->commands.push_back(newRestoreCmd(app, env));
  root->commands.push_back(newInspectCmd(app, env));
  root->commands.push_back(newDiffCmd(app, env));
  root->commands.push_back(newVerifyCmd(app, env));
  root->commands.push_back(newDrillCmd(app, env));
  root->commands.push_back(newListCmd(app, env));
  root->commands.push_back(newPruneCmd(app, env));
  root->completion = cli::newCompletionCmd(app, env, *root);
  root->help = cli::addCommand(app, "help [command]", "Help about any command", kHelpLong);
  root->manual = cli::newManualCmd(app, env, *root);
  for (const cli::Command* command : cli::listedCommands(*root))
    root->help->argCandidates.words.push_back(command->app->get_name());
  return root;
}

Outcome execute(const std::string& version, const std::vector<std::string>& args, console::Console& console) {
  Outcome outcome;
  // An exception that reaches this far (memory ran out, say) still ends the
  // run as a failure, after the clean-up its unwinding did.
  outcome.status = guarded([&] {
    auto root = newRoot(version, console);
    Status status = runParsed(*root, args, console);
    // Chosen as the parser got to it, so that a command's usage errors give
    // its status too.
    if (const cli::Command* command = selectedCommand(*root)) outcome.failureStatus = command->failureStatus;
    return status;
  });
  return outcome;
}

}  // namespace kelvane::cmd
