#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane {

// A duration as the command line takes it: a positive integer and one unit,
// s, m, h, d or w ("26h", "7d").
Result<std::chrono::seconds> parseDuration(std::string_view text);

// An age for people: its two largest units of d, h, m and s, the second only
// when not zero ("3d 4h", "26h" is "1d 2h", "45s").
std::string formatAge(std::chrono::seconds age);

}  // namespace kelvane
