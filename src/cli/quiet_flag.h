#pragma once

#include <CLI/CLI.hpp>

namespace kelvane::cli {

// --quiet (-q), the same on every command, so that a scheduler's mail carries
// only what needs a person. One rule, the flag's help: a run that succeeds
// prints nothing but the warnings of a risk the operator chose; a run that
// fails prints its errors, and verify and drill the report that shows why;
// the commands whose report is their result still print it.
CLI::Option* addQuietFlag(CLI::App& app, bool& quiet);

}  // namespace kelvane::cli
