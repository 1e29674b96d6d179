#pragma once

#include <cstdint>
#include <span>

namespace kelvane::fuzz {

// Writes `archive` to a file, opens it with Reader::open, reads whatever the
// reader offers, closes it, and aborts unless the fuzzer's own temporary
// directory is empty again and nothing else appeared beside it.
void openAndCheck(std::span<const std::uint8_t> archive);

}  // namespace kelvane::fuzz
