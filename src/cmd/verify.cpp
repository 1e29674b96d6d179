#include <memory>

#include "cmd/command.h"

namespace kelvane::cmd {
namespace {

constexpr const char* kVerifyLong =
    "verify checks that an archive is intact and that the\n"
    "KEY_ENCRYPTION_KEY in this environment matches the one it was made\n"
    "with.\n"
    "\n"
    "Given --mongo-uri it goes further and opens a real ciphertext value\n"
    "from that database. A fingerprint proves two archives agree about a\n"
    "key; only the probe proves the key you hold reads the data.\n"
    "\n"
    "Exit status is non-zero when anything is wrong, so this is the command\n"
    "to put on a schedule.";

Status runVerify(const CommandEnv& env, const std::string& /*archive*/) {
  const Result<globalOpts> globals = resolveGlobals(env.globals);
  if (!globals) return std::unexpected(globals.error());
  return fail("verify is not built yet");
}

}  // namespace

std::unique_ptr<Command> newVerifyCmd(CLI::App& root, const CommandEnv& env) {
  auto command =
      addCommand(root, "verify ARCHIVE", "Check an archive against the key in hand", kVerifyLong);
  command->checkArgs = [](const Command& self) { return exactArgs(self, 1); };
  command->run = [env](const Command& self) { return runVerify(env, self.args.front()); };
  return command;
}

}  // namespace kelvane::cmd
