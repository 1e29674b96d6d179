/*
 * Builds subcommands on top of CLI11 and words their usage errors. addCommand() ties a parser node
 * to a Command that receives its positional arguments; after parsing, exactArgs() and noArgs()
 * judge those, and usageError() turns a failure into a line that says what the command takes.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include "support/text/quote.h"
#include "support/text/suggest.h"

namespace kelvane::cli {

std::unique_ptr<Command> addCommand(CLI::App& root, std::string use, std::string shortHelp, std::string longHelp) {
  auto command = std::make_unique<Command>();
  // "restore ARCHIVE" gives "restore"; without a space, find returns npos and the whole text is
  // the name. It is taken before `use` is moved from.
  const std::string name = use.substr(0, use.find(' '));
  command->app = root.add_subcommand(name, shortHelp);
  command->app->set_help_flag("-h,--help", "help for " + name);
  // The parser keeps a reference to command->args, so the Command must stay at this address and
  // outlive parsing; hence the heap allocation.
  command->app->add_option("args", command->args);
  command->use = std::move(use);
  command->shortHelp = std::move(shortHelp);
  command->longHelp = std::move(longHelp);
  return command;
}

std::string commandPath(const CLI::App& app) {
  if (app.get_parent() == nullptr) return app.get_name();
  return commandPath(*app.get_parent()) + " " + app.get_name();
}

Status exactArgs(const Command& command, std::size_t count) {
  if (command.args.size() == count) return {};
  return fail(fmt::format("accepts {} arg(s), received {}", count, command.args.size()));
}

Status noArgs(const Command& command) {
  if (command.args.empty()) return {};
  return fail(fmt::format("unknown command {} for {}", quote(command.args.front()), quote(commandPath(*command.app))));
}

Error usageError(const Command& command, const Error& error, const std::vector<std::string>& closeNames) {
  const std::string path = commandPath(*command.app);
  std::string tail = fmt::format("run '{} --help'", path);
  if (command.app->get_parent() != nullptr) {
    // "restore ARCHIVE" takes "ARCHIVE"; a usage line of one word takes "no arguments".
    const std::size_t space = command.use.find(' ');
    const std::string takes = space == std::string::npos ? "no arguments" : command.use.substr(space + 1);
    tail = fmt::format("{} takes {}; {}", path, takes, tail);
  }
  if (!closeNames.empty()) return error.rewritten(fmt::format("{}{} {}", error.text(), didYouMean(closeNames), tail));
  const char* joint = command.app->get_parent() == nullptr ? "; " : ": ";
  return error.rewritten(fmt::format("{}{}{}", error.text(), joint, tail));
}

}  // namespace kelvane::cli
