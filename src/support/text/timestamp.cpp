/*
 * Splits the system clock's time into whole seconds and nanoseconds; floor, unlike a truncating
 * cast, keeps the nanoseconds from going negative before 1970.
 */
#include "support/text/timestamp.h"

#include <chrono>

namespace kelvane {

Timestamp Timestamp::nowUtc() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - whole);
  return {whole.count(), static_cast<std::int32_t>(nanos.count()), 0};
}

}  // namespace kelvane
