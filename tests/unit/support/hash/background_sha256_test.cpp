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

// A held buffer is lent again only once hashed and let go: readers on other
// threads may still be reading it after the hasher is done.
TEST(BackgroundSha256, LendsAHeldBufferAgainOnlyOnceItIsLetGo) {
  BackgroundSha256 hash;
  const std::span<std::uint8_t> first = hash.buffer();
  std::memset(first.data(), 'h', 100);
  std::shared_ptr<const void> held = hash.hold();
  hash.submit(100);
  const std::string hundred(100, 'h');
  EXPECT_EQ(hash.hexDigest().value(),
            sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(hundred.data()), hundred.size())));
  for (int i = 0; i < 8; ++i) {
    const std::span<std::uint8_t> next = hash.buffer();
    EXPECT_NE(next.data(), first.data()) << i;
    hash.submit(0);
    (void)hash.hexDigest();
  }
  EXPECT_EQ(first[0], 'h');
  held.reset();
  bool lentAgain = false;
  for (int i = 0; i < 8 && !lentAgain; ++i) {
    lentAgain = hash.buffer().data() == first.data();
    hash.submit(0);
  }
  EXPECT_TRUE(lentAgain);
}

}  // namespace
}  // namespace kelvane
