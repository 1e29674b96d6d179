#pragma once

#include <ostream>
#include <string_view>

namespace kelvane::cmd {

// One line of a report: the label left-justified in 14 columns, then the value.
void reportLine(std::ostream& out, std::string_view label, std::string_view value);

}  // namespace kelvane::cmd
