#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Aligns tab-separated cells into columns. Every cell before a line's last tab
// is padded with spaces to its column's width, the widest cell (in characters)
// plus two; the last cell of a line is written unchanged.
std::string alignColumns(std::string_view lines);

}  // namespace kelvane
