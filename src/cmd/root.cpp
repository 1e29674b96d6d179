#include "cmd/root.h"

// Placeholder until the command tree is built.
namespace kelvane::cmd {

Status Execute(const std::string&, const std::vector<std::string>&, Console&) {
  return fail("the command tree is not built yet");
}

}  // namespace kelvane::cmd
