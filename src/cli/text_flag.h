#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kelvane::cli {

// A flag "--name PLACEHOLDER" taking one text into `into`. The placeholder
// says what the value is (DIR, NAME, URI), so the help and the manual page
// never show a bare type name.
CLI::Option* addTextFlag(CLI::App& app, const std::string& name, const std::string& placeholder, std::string& into,
                         const std::string& help);

}  // namespace kelvane::cli
