/*
 * Collects the commands to display, leaving out `manual`; `root` still owns them, so the pointers
 * must not outlive it.
 */
#include "cli/root.h"

namespace kelvane::cli {

std::vector<const Command*> listedCommands(const Root& root) {
  std::vector<const Command*> listed;
  for (const auto& command : root.commands) listed.push_back(command.get());
  listed.push_back(root.completion.get());
  listed.push_back(root.help.get());
  return listed;
}

}  // namespace kelvane::cli
