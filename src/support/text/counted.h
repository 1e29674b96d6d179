#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// A count with its noun, singular for one: "1 collection", "0 collections".
// The plural adds "s" unless given.
std::string counted(std::int64_t count, std::string_view singular);
std::string counted(std::int64_t count, std::string_view singular, std::string_view plural);

}  // namespace kelvane
