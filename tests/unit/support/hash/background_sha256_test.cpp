#include "support/hash/background_sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kelvane {
namespace {

TEST(BackgroundSha256, DigestsWhatWasSubmittedOneStreamAfterAnother) {
  BackgroundSha256 hash;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3 << 20}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::size_t at = 0;
    while (at < size) {
      const std::span<std::uint8_t> buffer = hash.buffer();
      const std::size_t piece = std::min({buffer.size(), size - at, std::size_t{100000}});
      std::memcpy(buffer.data(), data.data() + at, piece);
      hash.submit(piece);
      at += piece;
    }
    (void)hash.buffer();  // lent and never submitted: not part of the digest
    EXPECT_EQ(hash.hexDigest().value(),
              sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())))
        << size;
  }
}

}  // namespace
}  // namespace kelvane
