#include "support/text/json_unicode.h"

#include <fmt/format.h>

#include "support/text/hex.h"
#include "support/text/utf8.h"

namespace kelvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEscapedReplacement = "\\ufffd";

// The UTF-16 code unit of a "\uXXXX" escape at the front of `text`, if there is one.
std::optional<char16_t> escapedUnit(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
  const std::optional<Bytes> digits = hexDecode(text.substr(2, 4));
  if (!digits) return std::nullopt;
  return static_cast<char16_t>((*digits)[0] << 8 | (*digits)[1]);
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the escape at the front of `text` (inside a string) and returns its
// length; a lone surrogate is written as the replacement character instead.
std::size_t copyEscape(std::string& out, std::string_view text) {
  const std::optional<char16_t> unit = escapedUnit(text);
  if (!unit) {
    // Another escape, or a broken one that the parser will refuse.
    const bool asciiNext = text.size() > 1 && static_cast<unsigned char>(text[1]) < 0x80;
    const std::size_t length = asciiNext ? 2 : 1;
    out.append(text.substr(0, length));
    return length;
  }
  if (isHighSurrogate(*unit)) {
    const std::optional<char16_t> low = escapedUnit(text.substr(6));
    if (low && isLowSurrogate(*low)) {
      out.append(text.substr(0, 12));
      return 12;
    }
    out += kEscapedReplacement;
    return 6;
  }
  if (isLowSurrogate(*unit)) {
    out += kEscapedReplacement;
  } else {
    out.append(text.substr(0, 6));
  }
  return 6;
}

}  // namespace

std::string replaceInvalidUnicode(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  while (!json.empty()) {
    const auto decoded = utf8::decodeFront(json);
    if (!decoded) {
      out += kReplacement;
      json.remove_prefix(1);
      continue;
    }
    if (inString && decoded->rune == '\\') {
      json.remove_prefix(copyEscape(out, json));
      continue;
    }
    if (decoded->rune == '"') inString = !inString;
    out.append(json.substr(0, decoded->length));
    json.remove_prefix(decoded->length);
  }
  return out;
}

Result<std::string> lenientJsonText(std::string_view json) {
  if (const std::size_t zero = json.find('\0'); zero != json.npos) {
    return fail(fmt::format("invalid character U+0000 at byte offset {}", zero));
  }
  return replaceInvalidUnicode(json);
}

}  // namespace kelvane
