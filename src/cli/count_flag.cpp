/*
 * Reads a counting flag as an unsigned number. Each value is parsed twice: the check returns the
 * error text, or an empty string for success, and the callback after it stores the number.
 */
#include "cli/count_flag.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "support/text/quote.h"

namespace kelvane::cli {

Result<unsigned> parseCount(std::string_view value) {
  // from_chars stops at the first non-digit without an error, so "4x" would read as 4; this test
  // is what rejects it.
  const bool digits = !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
  unsigned count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // Has to come before the general error test, which would refuse the value: with a 32-bit
  // unsigned, "5000000000" gives 4294967295.
  if (digits && error == std::errc::result_out_of_range) return std::numeric_limits<unsigned>::max();
  if (!digits || error != std::errc() || count == 0) {
    return fail(fmt::format("{} is not a positive integer", quote(value)));
  }
  return count;
}

CLI::Option* addCountFlag(CLI::App& app, const std::string& name, unsigned& into, const std::string& help,
                          const std::string& shownDefault) {
  return app.add_option(name, help)
      ->type_name("N")
      ->default_str(shownDefault)
      ->check(CLI::Validator(
          [](std::string& value) {
            const Result<unsigned> count = parseCount(value);
            return count ? std::string() : count.error().text();
          },
          "", name))
      ->each([&into](const std::string& value) {
        if (const Result<unsigned> count = parseCount(value)) into = *count;
      });
}

}  // namespace kelvane::cli
