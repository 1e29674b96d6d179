#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace kelvane::cli {

// A duration flag's value: empty when the flag is not given, and its text as
// typed, for messages that name it.
struct DurationFlag {
  std::optional<std::chrono::seconds> value;
  std::string text;
};

// A flag taking a duration ("26h", "7d"); a malformed value is a flag error.
CLI::Option* addDurationFlag(CLI::App& app, const std::string& name, DurationFlag& into, const std::string& help);

}  // namespace kelvane::cli
