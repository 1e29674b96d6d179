#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The names close to what was typed: at most two edits away, ignoring letter
// case, or beginning with it; never the very name typed, which was refused
// for some other reason (a command name after "--" is an argument).
std::vector<std::string> suggestionsFor(std::string_view typed, const std::vector<std::string>& names);

// `; did you mean "a" or "b"?`, or nothing for no suggestion; one line always.
std::string didYouMean(const std::vector<std::string>& suggestions);

}  // namespace kelvane
