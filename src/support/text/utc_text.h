#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The two ways the tool writes a moment as a clock at UTC reads it, to the
// second, whatever TZ says. (RFC 3339, for documents, is rfc3339.h.)

// For people, in tables and reports: "2026-12-31 02:00:00". The reader is told
// the zone once, in a column head or after the text.
std::string utcText(std::chrono::sys_seconds moment);
// The same with its zone, for a report line of its own: "2026-12-31 02:00:00 UTC".
std::string utcLabel(std::int64_t secondsSinceEpoch);

// For names, which must sort by time and hold no blank or colon:
// "20261231T020000Z".
std::string compactUtcText(std::chrono::sys_seconds moment);

// Reads the compact form back; nothing for a text of another shape or a date
// that does not exist.
std::optional<std::chrono::sys_seconds> parseCompactUtcText(std::string_view text);

}  // namespace kelvane
