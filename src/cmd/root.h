#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/root.h"
#include "console/console.h"
#include "support/error/error.h"

namespace kelvane::cmd {

std::unique_ptr<cli::Root> newRoot(std::string version, console::Console& console);

// Runs the command line `args` (program name excluded) and returns the chosen
// command's error, or the parser's own for a line it cannot accept. Nothing
// is thrown past it.
Status execute(const std::string& version, const std::vector<std::string>& args, console::Console& console);

}  // namespace kelvane::cmd
