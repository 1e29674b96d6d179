/*
 * Splits a URI into scheme, userinfo, hosts, path, query and fragment, refusing the whole text if
 * one part is malformed. parseUri consumes the view from the left, and takeUntil leaves the
 * delimiter in place so that the next step can tell which part follows. Parts are checked before
 * they are stored; the path is stored decoded, the others as written.
 */
#include "support/uri.h"

#include <algorithm>
#include <cstddef>

#include "support/hex.h"

namespace kelvane {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// The cast matters where char is signed: byte 0xC3 would compare as negative.
bool isNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Every character of `text` is allowed by `allowed` or starts a valid "%HH".
template <typename Allowed>
bool wellFormed(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches
      // the size, 3.
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(c) && !isNonAscii(c)) {
      return false;
    }
  }
  return true;
}

bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool isQueryChar(char c) { return isPathChar(c) || c == '?'; }
// "@" too: the host list starts after the last one, so a password holding an
// unencoded "@" still leaves the rest of the URI intact.
bool isUserinfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
// A comma separates hosts in the authority, so it cannot be part of a name.
bool isRegNameChar(char c) { return (isUnreserved(c) || isSubDelim(c)) && c != ','; }
bool isIpLiteralChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme.front())) return false;
  return std::ranges::all_of(scheme,
                             [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// host [":" port], where host is a registered name or a bracketed literal.
bool validHost(std::string_view host) {
  std::string_view rest = host;
  if (rest.starts_with('[')) {
    // Cut at the bracket first, as the literal's own colons do not start a port: "[::1]:80" leaves
    // ":80".
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !wellFormed(rest.substr(1, close - 1), isIpLiteralChar)) return false;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const std::size_t colon = rest.find(':');
    // Without a colon, substr takes the whole text. An empty name passes.
    if (!wellFormed(rest.substr(0, colon), isRegNameChar)) return false;
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
  }
  if (rest.empty()) return true;
  rest.remove_prefix(1);  // the colon
  // The digits are checked, not their range; an empty port passes too, since all_of holds for no
  // characters.
  return std::ranges::all_of(rest, isDigit);
}

// Splits off the text before the first of `stops`, leaving the stop in `text`.
std::string_view takeUntil(std::string_view& text, std::string_view stops) {
  // find_first_of gives npos when no stop occurs, and min turns that into the whole text.
  const std::size_t end = std::min(text.find_first_of(stops), text.size());
  const std::string_view taken = text.substr(0, end);
  text.remove_prefix(end);
  return taken;
}

bool parseAuthority(std::string_view authority, Uri& uri) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!wellFormed(userinfo, isUserinfoChar)) return false;
    uri.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }
  while (true) {
    const std::size_t comma = authority.find(',');
    const std::string_view host = authority.substr(0, comma);
    if (!validHost(host)) return false;
    uri.hosts.emplace_back(host);
    if (comma == std::string_view::npos) return true;
    authority.remove_prefix(comma + 1);
  }
}

}  // namespace

// An escape becomes one byte, so the output is no longer than the input and the reserve suffices.
// The result may hold zero bytes or invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const auto byte = hexDecode(text.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    out += static_cast<char>(byte->front());
    i += 2;
  }
  return out;
}

std::optional<Uri> parseUri(std::string_view text) {
  Uri uri;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  uri.scheme = std::string(text.substr(0, colon));
  text.remove_prefix(colon + 1);

  // Without "//" hosts gets no entry and the path starts right after the scheme's colon.
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    if (!parseAuthority(takeUntil(text, "/?#"), uri)) return std::nullopt;
  }
  // Split before decoding: in "a%3Fb" the encoded question mark stays in the path, which becomes
  // "a?b".
  const std::string_view path = takeUntil(text, "?#");
  if (!wellFormed(path, isPathChar)) return std::nullopt;
  auto decoded = percentDecode(path);
  if (!decoded) return std::nullopt;
  uri.path = std::move(*decoded);

  if (text.starts_with('?')) {
    text.remove_prefix(1);
    const std::string_view query = takeUntil(text, "#");
    if (!wellFormed(query, isQueryChar)) return std::nullopt;
    uri.query = std::string(query);
  }
  if (text.starts_with('#')) {
    text.remove_prefix(1);
    // A second '#' is refused here, as isQueryChar does not allow it.
    if (!wellFormed(text, isQueryChar)) return std::nullopt;
    uri.fragment = std::string(text);
  }
  return uri;
}

}  // namespace kelvane
