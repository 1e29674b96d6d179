#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// A size for people: "%d B" below 1024, else one decimal digit and the binary
// unit the integer quotient reaches, K to P. From 2^60 bytes up it stays with
// P ("1024.0 PB" and more), having no larger unit.
std::string humanBytes(std::int64_t bytes);

}  // namespace kelvane
