/*
 * Parses a key written as hex into raw bytes and names the key by the hex SHA-256 of those bytes,
 * so a fingerprint depends on the decoded key rather than on its text.
 */
#include "backup/fingerprint.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/hash/sha256.h"
#include "support/text/hex.h"

namespace kelvane::backup {

const Sentinel kErrNoKey{"KEY_ENCRYPTION_KEY is not set"};
const Sentinel kErrBadKey{"KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes)"};

Result<RawKey> parseKey(std::string_view keyText) {
  if (keyText.empty()) return fail(kErrNoKey);
  RawKey key{};
  // Where the text goes wrong, never what it holds: even a wrong key may be
  // most of the right one.
  const auto notDigit = std::ranges::find_if_not(keyText, isHexDigit);
  // A stray character is reported before a wrong length, by its 1-based position: "12x4" gives
  // character 3.
  if (notDigit != keyText.end()) {
    return fail(Error(kErrBadKey)
                    .detail(fmt::format("not hexadecimal: character {} is not a digit 0-9 or a-f",
                                        notDigit - keyText.begin() + 1)));
  }
  if (keyText.size() != 2 * key.size()) {
    return fail(Error(kErrBadKey).detail(fmt::format("it has {} of the {} digits", keyText.size(), 2 * key.size())));
  }
  // The checks above leave exactly 64 digits, so the copy below fills the 32-byte array with no
  // gap or overrun.
  const std::optional<Bytes> decoded = hexDecode(keyText);
  if (!decoded) return fail(Error(kErrBadKey).detail("not hexadecimal"));
  std::ranges::copy(*decoded, key.begin());
  return key;
}

std::string fingerprint(std::span<const std::uint8_t> rawKey) { return sha256Hex(rawKey); }

Result<std::string> fingerprintHex(std::string_view keyText) {
  const Result<RawKey> key = parseKey(keyText);
  if (!key) return fail(key.error());
  return fingerprint(*key);
}

}  // namespace kelvane::backup
