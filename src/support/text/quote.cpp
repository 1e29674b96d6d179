#include "support/text/quote.h"

#include <fmt/format.h>

#include "support/text/utf8.h"

namespace kelvane {
namespace {

// Code points a terminal would not show as a visible character: controls,
// spaces other than the ASCII one, invisible format characters, private use
// and non-characters. Everything else is printed as it is.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x061C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Invisible format characters outside the ranges above: prepended
  // concatenation marks, musical formatting, shorthand and tag characters.
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F || r == 0x08E2) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F)) return false;
  if ((r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

// C0, DEL and C1: the code points terminals act on rather than show.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Copies `text` to `out` code point by code point. A byte that is not valid
// UTF-8 becomes \xHH; `escape` writes any other code point it wants changed
// and says so, and the rest are copied as they are.
template <typename Escape>
void appendEscapedText(std::string& out, std::string_view text, Escape escape) {
  while (!text.empty()) {
    const auto decoded = utf8::decodeFront(text);
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (!escape(out, decoded->rune)) out.append(text.substr(0, decoded->length));
    text.remove_prefix(decoded->length);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  appendEscapedText(out, text, [](std::string& into, char32_t r) {
    if (r == '"' || r == '\\') {
      into += '\\';
      into += static_cast<char>(r);
      return true;
    }
    if (printable(r)) return false;
    appendEscaped(into, r);
    return true;
  });
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedText(out, text, [](std::string& into, char32_t r) {
    if (!isControl(r)) return false;
    appendEscaped(into, r);
    return true;
  });
  return out;
}

}  // namespace kelvane
