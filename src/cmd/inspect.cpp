#include <memory>

#include "cmd/command.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kInspectLong =
    "inspect reads an archive and prints what it holds. It contacts no\n"
    "database, so it is safe to run against an archive of unknown origin\n"
    "and is the fastest way to find out whether one is worth anything.";

Status runInspect(const CommandEnv&, const std::string& /*archive*/) {
  return fail("inspect is not built yet");
}

}  // namespace

std::unique_ptr<Command> newInspectCmd(CLI::App& root, const CommandEnv& env) {
  auto command = addCommand(root, "inspect ARCHIVE", "Print an archive's manifest", kInspectLong);
  command->checkArgs = [](const Command& self) { return exactArgs(self, 1); };
  command->run = [env](const Command& self) { return runInspect(env, self.args.front()); };
  return command;
}

}  // namespace kelvane::cmd
