#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal, two digits a byte, most significant digit first.
std::string hexEncode(std::span<const std::uint8_t> bytes);

// Decodes digits of either case; nothing for an odd length or a non-digit.
std::optional<Bytes> hexDecode(std::string_view text);

bool isHexDigit(char c);

}  // namespace kelvane
