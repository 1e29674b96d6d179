/*
 * Registers a flag whose text parseDuration reads twice, first in a check that returns the error
 * text or an empty string for success, then to store the result.
 */
#include "cli/duration_flag.h"

#include "support/error/error.h"
#include "support/text/duration.h"

namespace kelvane::cli {

CLI::Option* addDurationFlag(CLI::App& app, const std::string& name, DurationFlag& into, const std::string& help) {
  return app.add_option(name, help)
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](std::string& value) {
            const Result<std::chrono::seconds> duration = parseDuration(value);
            return duration ? std::string() : duration.error().text();
          },
          "", name))
      ->each([&into](const std::string& value) {
        // Duration and typed text are replaced together, so they stay a pair.
        if (const Result<std::chrono::seconds> duration = parseDuration(value)) into = {*duration, value};
      });
}

}  // namespace kelvane::cli
