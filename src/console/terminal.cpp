/*
 * Tells whether a descriptor is a terminal and whether TERM allows control sequences; unset or
 * empty means no.
 */
#include "console/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kelvane::console {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool terminalTakesControls() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace kelvane::console
