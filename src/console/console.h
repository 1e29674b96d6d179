#pragma once

#include <iosfwd>

// The terminal and the process: the standard streams, signals, progress and
// typed confirmations.
namespace kelvane::console {

// The streams a command reads and writes; the process's own by default.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // False when the process started with descriptor 1 closed: `out` then
  // writes to /dev/null, which must not pass for a stream of an archive.
  bool outWasOpen = true;
};

}  // namespace kelvane::console
