#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256, for digests taken while bytes stream past.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits; the object is spent after.
  std::string hexDigest();
  // The digest as its 32 bytes; the object is spent after.
  Sha256Digest digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace kelvane
