#include "cryptobox/cryptobox.h"

#include <gtest/gtest.h>

#include "support/text/hex.h"

namespace kelvane::cryptobox {
namespace {

// The 256-bit-key, 96-bit-nonce cases without additional data from McGrew and
// Viega, "The Galois/Counter Mode of Operation (GCM)", test cases 13 to 15.
struct KnownAnswer {
  std::string key;
  std::string nonce;
  std::string plaintext;
  std::string sealed;  // ciphertext, then tag
};
const KnownAnswer kKnownAnswers[] = {
    {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
     "b094dac5d93471bdec1a502270e3cc6c"},
};

Bytes bytes(std::string_view hex) { return hexDecode(hex).value(); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(Open, OpensTheKnownAnswersInEitherCase) {
  for (const KnownAnswer& k : kKnownAnswers) {
    const std::string envelope = k.nonce + k.sealed;
    const Bytes expected = bytes(k.plaintext);
    for (const std::string& text : {envelope, upper(envelope)}) {
      const Result<std::string> opened = open(bytes(k.key), text);
      ASSERT_TRUE(opened) << text << ": " << opened.error().text();
      EXPECT_EQ(*opened, std::string(expected.begin(), expected.end()));
    }
  }
}

TEST(Open, AnyChangedByteOrAnotherKeyFailsToDecrypt) {
  const KnownAnswer& k = kKnownAnswers[2];
  const Bytes envelope = bytes(k.nonce + k.sealed);
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    Bytes altered = envelope;
    altered[i] ^= 0x01;
    const Result<std::string> opened = open(bytes(k.key), hexEncode(altered));
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().text(), "decryption failed");
  }
  Bytes otherKey = bytes(k.key);
  otherKey[31] ^= 0x80;
  const Result<std::string> opened = open(otherKey, hexEncode(envelope));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "decryption failed");
}

TEST(Open, RefusesMalformedKeysAndEnvelopes) {
  const std::string emptySecret = kKnownAnswers[0].nonce + kKnownAnswers[0].sealed;  // 56 digits
  const struct {
    std::size_t keyLength;
    std::string envelope;
    std::string error;
  } cases[] = {
      {16, emptySecret, "key must be 32 bytes, got 16"},
      {16, "not hex at all", "key must be 32 bytes, got 16"},
      {0, "", "key must be 32 bytes, got 0"},
      {33, emptySecret, "key must be 32 bytes, got 33"},
      {32, emptySecret + "0", "invalid ciphertext encoding"},  // 57 digits
      {32, "zz" + emptySecret.substr(2), "invalid ciphertext encoding"},
      {32, " " + emptySecret.substr(1), "invalid ciphertext encoding"},
      {32, "", "ciphertext too short"},
      {32, std::string(22, '0'), "ciphertext too short"},
      {32, std::string(24, '0'), "decryption failed"},       // a nonce and nothing else
      {32, emptySecret.substr(0, 54), "decryption failed"},  // 27 bytes: shorter than a tag
  };
  for (const auto& c : cases) {
    const Result<std::string> opened = open(Bytes(c.keyLength, 0), c.envelope);
    ASSERT_FALSE(opened) << c.keyLength << " " << c.envelope;
    EXPECT_EQ(opened.error().text(), c.error) << c.keyLength << " " << c.envelope;
  }
}

}  // namespace
}  // namespace kelvane::cryptobox
