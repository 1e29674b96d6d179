/*
 * Writes one padded label and its value; a label of 14 or more characters is not cut, and the
 * value follows it without a space.
 */
#include "cmd/report/report_line.h"

#include <fmt/format.h>

namespace kelvane::cmd {

void reportLine(std::ostream& out, std::string_view label, std::string_view value) {
  out << fmt::format("{:<14}{}\n", label, value);
}

}  // namespace kelvane::cmd
