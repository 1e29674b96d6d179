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
  const std::optional<Bytes> decoded = hexDecode(keyText);
  if (!decoded) return fail(Error(kErrBadKey).detail("not hexadecimal"));
  RawKey key;
  if (decoded->size() != key.size()) {
    return fail(Error(kErrBadKey).detail(fmt::format("decoded to {} bytes", decoded->size())));
  }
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
