#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// How a name may be close to what was typed.
enum class Closeness {
  // At most two edits away, ignoring letter case.
  kSpelling,
  // That, or beginning with what was typed, as a command's name may be cut
  // short. Never for flags: the parser takes none cut short, so "--all" is a
  // flag of its own, not a slip for "--allow-no-key".
  kSpellingOrPrefix,
};

// The names close to what was typed; never the very name typed, which was
// refused for some other reason (a command name after "--" is an argument).
std::vector<std::string> suggestionsFor(std::string_view typed, const std::vector<std::string>& names,
                                        Closeness closeness);

// `; did you mean "a" or "b"?`, or nothing for no suggestion; one line always.
std::string didYouMean(const std::vector<std::string>& suggestions);

}  // namespace kelvane
