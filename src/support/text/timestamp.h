#pragma once

#include <cstdint>

namespace kelvane {

// A point in time with nanosecond resolution and the zone offset it was
// recorded with. `seconds` counts from 1970-01-01T00:00:00Z whatever the offset;
// the offset only says how the moment reads on a local clock.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;          // 0 to 999999999
  std::int32_t offsetSeconds = 0;  // east of UTC

  static Timestamp nowUtc();
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace kelvane
