#include "mongo/redact.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "mongo/handles.h"

namespace kelvane::mongo {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Decoded as the library decodes a password before it uses or quotes one; a
// form it cannot decode is one it never shows decoded.
std::optional<std::string> percentDecoded(const std::string& text) {
  const StringPtr decoded(mongoc_uri_unescape(text.c_str()));
  if (!decoded) return std::nullopt;
  return std::string(decoded.get());
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The user information ends at an "@" before the host list; a malformed string
// may hold several, and parsers differ on which one counts, so every split is
// a candidate.
void addUserinfoPasswords(std::string_view uri, std::vector<std::string>& secrets) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view authority = uri.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return;
  for (std::size_t at = authority.find('@', colon); at != std::string_view::npos; at = authority.find('@', at + 1)) {
    secrets.emplace_back(authority.substr(colon + 1, at - colon - 1));
  }
}

// Options whose value is itself a password.
void addOptionPasswords(std::string_view uri, std::vector<std::string>& secrets) {
  const std::size_t query = uri.find('?');
  if (query == std::string_view::npos) return;
  std::string_view rest = uri.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("&;");
    const std::string_view option = rest.substr(0, end);
    const std::size_t equals = option.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = option.substr(0, equals);
      if (equalsIgnoringCase(key, "tlsCertificateKeyFilePassword") ||
          equalsIgnoringCase(key, "sslClientCertificateKeyPassword")) {
        secrets.emplace_back(option.substr(equals + 1));
      }
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

void replaceAll(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
    text.replace(at, secret.size(), kMask);
  }
}

}  // namespace

std::string redactUriSecrets(std::string_view text, std::string_view uri) {
  std::vector<std::string> secrets;
  addUserinfoPasswords(uri, secrets);
  addOptionPasswords(uri, secrets);
  const std::size_t written = secrets.size();
  for (std::size_t i = 0; i < written; ++i) {
    if (std::optional<std::string> decoded = percentDecoded(secrets[i])) secrets.push_back(std::move(*decoded));
  }
  // Longest first, so that a password containing another is masked whole.
  std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string redacted(text);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) replaceAll(redacted, secret);
  }
  return redacted;
}

}  // namespace kelvane::mongo
