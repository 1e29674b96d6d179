#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

// Opens the control plane's ciphertext envelopes: hex of nonce, ciphertext, tag,
// sealed with AES-256-GCM and no additional data.
namespace kelvane::cryptobox {

Result<std::string> open(std::span<const std::uint8_t> key, std::string_view envelope);

}  // namespace kelvane::cryptobox
