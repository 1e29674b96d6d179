/*
 * Holds the small pieces the report documents are built from, and the one writer that prints them.
 */
#include "cmd/report/json_document.h"

#include <cmath>

namespace kelvane::cmd {

Json newJsonDocument() {
  Json document = Json::object();
  document["schema_version"] = kJsonSchemaVersion;
  return document;
}

Json optionalJson(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json errorJson(const Status& status) { return status ? Json(nullptr) : Json(status.error().text()); }

// Rounds to whole milliseconds and back: 1.23456 becomes 1234.56, then 1235, then 1.235.
double roundedSeconds(double seconds) { return static_cast<double>(std::llround(seconds * 1000)) / 1000; }

void writeJson(std::ostream& out, const Json& document) {
  // Invalid UTF-8 is written as the replacement character; the library's default handler would
  // throw instead.
  out << document.dump(2, ' ', true, Json::error_handler_t::replace) << '\n';
}

}  // namespace kelvane::cmd
