#pragma once

#include <iosfwd>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::console {

extern const Sentinel kErrNotConfirmed;  // "restore not confirmed"

// Demands that the operator name the database a forced restore overwrites:
// by --confirm-db, or by typing it at a terminal after reading
// `consequence`, one sentence of what will be lost where. Every refusal
// wraps kErrNotConfirmed.
Status confirmDestruction(std::istream& in, std::ostream& out, bool interactive, std::string_view confirmDB,
                          std::string_view target, std::string_view consequence);

// Whether the process's own standard input is a terminal, whatever stream a
// command reads.
bool stdinIsTerminal();

}  // namespace kelvane::console
