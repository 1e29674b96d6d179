#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>

#include "support/error/error.h"

// What every document the commands print with --json shares, as
// docs/json-output.md describes them. Keys keep their order, so that the
// output reads the same from run to run. Each command's document sits in a
// unit of its own beside this one, with the summary it is made from.
namespace kelvane::cmd {

using Json = nlohmann::ordered_json;

// The version of every JSON document's layout; it changes only when a key
// changes meaning or goes away, never for a key added.
inline constexpr int kJsonSchemaVersion = 1;

// An empty document of the tool: an object whose first key is
// "schema_version", so that a reader can tell the layout before anything else.
Json newJsonDocument();

// The text, or null.
Json optionalJson(const std::optional<std::string>& text);

// The error's text, or null for a success.
Json errorJson(const Status& status);

// Seconds to the millisecond, so that the document does not pretend to more.
double roundedSeconds(double seconds);

// One document, then a line break. Written in ASCII, every other character
// escaped, so that no text an archive carries can drive a terminal.
void writeJson(std::ostream& out, const Json& document);

}  // namespace kelvane::cmd
