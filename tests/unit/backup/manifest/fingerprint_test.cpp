#include "backup/fingerprint.h"

#include <gtest/gtest.h>

namespace kelvane::backup {
namespace {

const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(parseKey, RefusesEveryMalformedKeyText) {
  const std::string notHex = "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): not hexadecimal";
  const std::string decodedTo = "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): decoded to ";
  const struct {
    std::string key;
    std::string error;
  } cases[] = {
      {kDigits.substr(0, 63), notHex},  // an odd length fails the decoding, not the length
      {kDigits.substr(0, 62), decodedTo + "31 bytes"},
      {kDigits + "20", decodedTo + "33 bytes"},
      {"ab", decodedTo + "1 bytes"},
      {kDigits.substr(0, 63) + "g", notHex},
      {"0x" + kDigits.substr(0, 62), notHex},
      {kDigits.substr(0, 32) + " " + kDigits.substr(33), notHex},
      {kDigits.substr(0, 32) + "-" + kDigits.substr(32, 30), notHex},
      {" " + kDigits.substr(1), notHex},  // trimming is the caller's business
  };
  for (const auto& c : cases) {
    const Result<RawKey> key = parseKey(c.key);
    ASSERT_FALSE(key) << c.key;
    EXPECT_EQ(key.error().text(), c.error) << c.key;
    EXPECT_TRUE(key.error().is(kErrBadKey)) << c.key;
    EXPECT_FALSE(key.error().is(kErrNoKey)) << c.key;

    const Result<std::string> fingerprint = fingerprintHex(c.key);
    ASSERT_FALSE(fingerprint) << c.key;
    EXPECT_EQ(fingerprint.error().text(), c.error);
  }
}

TEST(parseKey, EmptyKeyIsErrNoKeyItself) {
  const Result<RawKey> key = parseKey("");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "KEY_ENCRYPTION_KEY is not set");
  EXPECT_TRUE(key.error().is(kErrNoKey));
  EXPECT_FALSE(key.error().is(kErrBadKey));
  const Result<std::string> fingerprint = fingerprintHex("");
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().text(), "KEY_ENCRYPTION_KEY is not set");
  EXPECT_TRUE(fingerprint.error().is(kErrNoKey));
}

TEST(parseKey, DecodesBothCasesFirstByteFirst) {
  std::string upper = kDigits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {kDigits, upper}) {
    const Result<RawKey> key = parseKey(text);
    ASSERT_TRUE(key) << text;
    for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
  }
}

TEST(Fingerprint, IsTheSha256OfTheRawKeyInLowerCase) {
  const struct {
    std::string key;
    std::string fingerprint;
  } cases[] = {
      {std::string(64, '0'), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"},
      {kDigits, "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd"},
      {"FEFFE9928665731C6D6A8F9467308308feffe9928665731c6d6a8f9467308308",
       "7f70dfd819c3c5826700c209d1633eb5af014210decb7d7ff6d6ebadfa9bad27"},
  };
  for (const auto& c : cases) {
    const Result<std::string> fingerprint = fingerprintHex(c.key);
    ASSERT_TRUE(fingerprint) << c.key;
    EXPECT_EQ(*fingerprint, c.fingerprint);
  }
}

}  // namespace
}  // namespace kelvane::backup
