#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error/error.h"

// Opens the control plane's ciphertext envelopes: hex of nonce, ciphertext, tag,
// sealed with AES-256-GCM and no additional data.
namespace kelvane::cryptobox {

// The envelope's parts around the secret, in bytes.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

Result<std::string> open(std::span<const std::uint8_t> key, std::string_view envelope);

}  // namespace kelvane::cryptobox
