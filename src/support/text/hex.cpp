/*
 * Converts bytes to hexadecimal text and back, with one digit lookup shared by decoding and the
 * digit test.
 */
#include "support/text/hex.h"

namespace kelvane {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  // Refusing an odd length first keeps text[i + 1] in the loop within the text.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digitValue(text[i]);
    const int low = digitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit fills the upper four bits: "a7" gives 10 << 4 | 7, which is 167.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

bool isHexDigit(char c) { return digitValue(c) >= 0; }

}  // namespace kelvane
