#pragma once

#include <filesystem>

#include "support/error/error.h"
#include "support/io/unique_fd.h"

namespace kelvane {

// The system's directory for temporary files, looked up as the standard
// library does, except that a variable set to nothing is passed over, as
// mktemp passes it over, rather than naming no directory at all.
std::filesystem::path systemTemporaryDirectory();

// A file in `dir` that has no name, for reading and writing, gone with its
// last descriptor: nothing is left behind whichever way the program ends.
Result<UniqueFd> createUnnamedFile(const std::filesystem::path& dir);

}  // namespace kelvane
