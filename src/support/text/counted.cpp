/*
 * Builds count phrases by comparing the count with exactly 1, so 0 and negative counts such as -1
 * take the plural.
 */
#include "support/text/counted.h"

#include <fmt/format.h>

namespace kelvane {

std::string counted(std::int64_t count, std::string_view singular) {
  return count == 1 ? fmt::format("1 {}", singular) : fmt::format("{} {}s", count, singular);
}

std::string counted(std::int64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace kelvane
