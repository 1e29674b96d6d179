#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::cli {

// The value of a flag that counts something (threads, workers): decimal
// digits only, naming at least one. A number too large to hold asks for as
// many as there may be.
Result<unsigned> parseCount(std::string_view value);

// A flag "--name N" whose value parseCount takes into `into`; a malformed
// value is a flag error, and an empty `shownDefault` shows none in the help.
CLI::Option* addCountFlag(CLI::App& app, const std::string& name, unsigned& into, const std::string& help,
                          const std::string& shownDefault = "");

}  // namespace kelvane::cli
