#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::backup {

extern const Sentinel kErrNoKey;   // "KEY_ENCRYPTION_KEY is not set"
extern const Sentinel kErrBadKey;  // "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes)"

using RawKey = std::array<std::uint8_t, 32>;

Result<RawKey> parseKey(std::string_view keyText);
std::string fingerprint(std::span<const std::uint8_t> rawKey);
Result<std::string> fingerprintHex(std::string_view keyText);

}  // namespace kelvane::backup
