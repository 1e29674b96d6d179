#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.h"
#include "support/text/timestamp.h"

namespace kelvane {

// How a clock reads a moment: the proleptic Gregorian calendar, no leap seconds.
struct CivilTime {
  int year = 0;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// The reading of `moment` on a clock at its own offset. Exact for years -32767
// to 32767, which covers every moment an RFC 3339 text can name.
CivilTime civilTime(const Timestamp& moment);

// The same moment as a clock at UTC reads it.
Timestamp inUtc(Timestamp moment);

// "2006-01-02T15:04:05.999999999Z07:00": the fraction only when there is one,
// without trailing zeros, and Z for UTC. Fails for a year outside 0 to 9999 or
// an offset of a day or more, which the format cannot hold.
Result<std::string> formatRfc3339(const Timestamp& moment);

// Reads the form above, any fraction of the second and any offset, keeping the
// offset. Nothing for a text that is not an RFC 3339 date and time.
std::optional<Timestamp> parseRfc3339(std::string_view text);

}  // namespace kelvane
