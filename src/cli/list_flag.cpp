/*
 * Splits the value of a list flag into names and gathers them over all uses of the flag.
 * parseListValue walks a string_view that takeName and takeQuoted shorten from the front; each
 * leaves it either empty or at the comma that ends the name, and the loop relies on that.
 */
#include "cli/list_flag.h"

#include <fmt/format.h>

#include "support/text/quote.h"

namespace kelvane::cli {
namespace {

// Reads a quoted name from the front of `rest` (past its opening quote) up to
// its closing quote, which must end the value or precede a comma.
Result<std::string> takeQuoted(std::string_view& rest) {
  std::string name;
  while (true) {
    const std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) return fail("a quoted name has no closing quote");
    name.append(rest.substr(0, quote));
    rest.remove_prefix(quote + 1);
    // A quote right after a quote is a literal one, and the name goes on. After the opening quote,
    // `a""b",c` yields `a"b` and leaves `,c`.
    if (rest.starts_with('"')) {
      name += '"';
      rest.remove_prefix(1);
      continue;
    }
    if (!rest.empty() && rest.front() != ',') return fail("a closing quote is not followed by a comma");
    return name;
  }
}

Result<std::string> takeName(std::string_view& rest) {
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    return takeQuoted(rest);
  }
  // Without a comma, find gives npos and substr takes all that is left.
  const std::string_view name = rest.substr(0, rest.find(','));
  if (name.find('"') != std::string_view::npos) return fail("a quote inside an unquoted name");
  rest.remove_prefix(name.size());
  return std::string(name);
}

}  // namespace

Result<std::vector<std::string>> parseListValue(std::string_view value) {
  std::vector<std::string> names;
  // Needed because the loop would turn an empty value into one empty name.
  if (value.empty()) return names;
  std::string_view rest = value;
  while (true) {
    auto name = takeName(rest);
    if (!name) return fail(name.error().context(fmt::format("malformed list {}", quote(value))));
    names.push_back(std::move(*name));
    // Tested before the comma is dropped, so "a," gives "a" and then an empty name.
    if (rest.empty()) return names;
    rest.remove_prefix(1);  // the comma
  }
}

CLI::Option* addListFlag(CLI::App& app, const std::string& name, std::vector<std::string>& into,
                         const std::string& help, const std::string& placeholder) {
  CLI::Option* option = app.add_option(name, help);
  // TakeAll lets the flag be repeated, where the default policy would refuse a second use.
  option->type_name(placeholder)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  option->check(CLI::Validator(
      [](std::string& value) {
        const auto names = parseListValue(value);
        return names ? std::string() : names.error().text();
      },
      "", "list"));
  option->each([&into](const std::string& value) {
    auto names = parseListValue(value);  // valid: the check above ran first
    // Appends, so "a,b" followed by "c" in a second use gives a, b, c.
    if (names) into.insert(into.end(), names->begin(), names->end());
  });
  return option;
}

}  // namespace kelvane::cli
