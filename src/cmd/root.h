#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/root.h"
#include "console/console.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// A failure the command has told already, in the JSON document that is the
// only thing it writes on standard error: the process exits 1 without
// adding the error line there.
extern const Sentinel kErrReported;  // "reported in the JSON document"
// A verdict the command has printed, not a failure: the process exits 1
// without an error line, whatever the command's failure status is.
extern const Sentinel kErrArchivesDiffer;  // "the archives differ"

// How a run ended: the chosen command's error, or the parser's for a line it
// cannot accept, and the exit status that error gives.
struct Outcome {
  Status status;
  int failureStatus = 1;
};

std::unique_ptr<cli::Root> newRoot(std::string version, console::Console& console);

// Runs the command line `args` (program name excluded). Nothing is thrown
// past it.
Outcome execute(const std::string& version, const std::vector<std::string>& args, console::Console& console);

}  // namespace kelvane::cmd
