/*
 * Scales a byte count by 1024 until the quotient drops below 1024 or the units run out.
 */
#include "support/text/human_bytes.h"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace kelvane {
namespace {

constexpr std::string_view kUnits = "KMGTP";

}  // namespace

std::string humanBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  std::int64_t quotient = bytes / 1024;
  std::size_t unit = 0;
  double divisor = 1024;
  // The unit is chosen before rounding, so 1048575 bytes give "1024.0 KB", not "1.0 MB".
  while (quotient >= 1024 && unit + 1 < kUnits.size()) {
    quotient /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / divisor, kUnits[unit]);
}

}  // namespace kelvane
