#pragma once

#include <CLI/CLI.hpp>

namespace kelvane::cli {

// --quiet (-q), the same on every command, so that a scheduler's mail carries
// only what needs a person: it silences progress, notes and summaries, never
// the error line nor a warning that something asked for did not happen.
// Reports that are a command's result (inspect's, verify's) still print.
CLI::Option* addQuietFlag(CLI::App& app, bool& quiet);

}  // namespace kelvane::cli
