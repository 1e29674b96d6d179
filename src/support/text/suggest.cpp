/*
 * Finds names close to a mistyped one and words them as a question. Both sides are lowered before
 * comparing, and a name passes on edit distance or, when the caller allows it, by beginning with
 * what was typed. Suggestions keep the order and spelling of the given list.
 */
#include "support/text/suggest.h"

#include <algorithm>
#include <cstddef>

#include "support/text/quote.h"

namespace kelvane {
namespace {

constexpr std::size_t kMaxEdits = 2;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Levenshtein distance over bytes, one row at a time.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which the update of row[j - 1] has already
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> suggestionsFor(std::string_view typed, const std::vector<std::string>& names,
                                        Closeness closeness) {
  const std::string wanted = lowered(typed);
  std::vector<std::string> close;
  for (const std::string& name : names) {
    if (name == typed) continue;
    const std::string candidate = lowered(name);
    // Every name starts with the empty text, so without the check an empty input would suggest
    // them all.
    const bool prefix = closeness == Closeness::kSpellingOrPrefix && !wanted.empty() && candidate.starts_with(wanted);
    if (prefix || editDistance(wanted, candidate) <= kMaxEdits) close.push_back(name);
  }
  return close;
}

std::string didYouMean(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return {};
  std::string text = "; did you mean ";
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    // Three names read as "a", "b" or "c".
    if (i > 0) text += (i + 1 == suggestions.size()) ? " or " : ", ";
    text += quote(suggestions[i]);
  }
  return text + "?";
}

}  // namespace kelvane
