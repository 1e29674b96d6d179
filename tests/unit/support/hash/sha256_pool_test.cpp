#include "support/hash/sha256_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvane {
namespace {

void submitAll(BackgroundSha256& hash, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const std::span<std::uint8_t> buffer = hash.buffer();
    const std::size_t piece = std::min(buffer.size(), data.size() - at);
    std::memcpy(buffer.data(), data.data() + at, piece);
    hash.submit(piece);
    at += piece;
  }
}

// More streams than hashers: each digest is its own stream's, and they come
// in the order the streams began, whichever hasher finishes first.
TEST(Sha256Pool, HandsEachDigestOnInTheOrderTheStreamsBegan) {
  for (const unsigned hashers : {1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << hashers << " hashers");
    Sha256Pool pool(hashers);
    std::vector<std::string> expected, handed;
    for (std::size_t stream = 0; stream < 7; ++stream) {
      // The first streams are the longest, so that later ones finish first.
      const std::string data((7 - stream) * 700000 + stream, static_cast<char>('a' + stream));
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      expected.push_back(std::to_string(stream) + ":" + sha256Hex(bytes));
      BackgroundSha256& hash = pool.begin(
          [&handed, stream](std::string digest) { handed.push_back(std::to_string(stream) + ":" + digest); });
      submitAll(hash, data);
    }
    ASSERT_TRUE(pool.finish());
    EXPECT_EQ(handed, expected);
  }
}

}  // namespace
}  // namespace kelvane
