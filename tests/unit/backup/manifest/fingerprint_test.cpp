/*
 * Pins down how key text becomes a raw key and then a fingerprint. Each key goes through parseKey,
 * and the refused ones also through fingerprintHex, which has to hand back the same error text. An
 * empty key and a malformed key are told apart by two sentinels. The accepted keys show the byte
 * order of the decoding and that the digest is taken over the decoded bytes.
 */
#include "backup/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::backup {
namespace {

// Byte i of this key has the value i, from 00 to 1f, so a test can check the decoding order by
// index and cut malformed keys out of it.
const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(parseKey, RefusesEveryMalformedKeyTextSayingWhereItGoesWrong) {
  const std::string bad = "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): ";
  // Positions count from 1. A bad character outranks a wrong length: 32 digits, a hyphen and 30
  // digits make 63 characters, yet the error names character 33.
  const auto notDigitAt = [&](int position) {
    return bad + "not hexadecimal: character " + std::to_string(position) + " is not a digit 0-9 or a-f";
  };
  const struct {
    std::string key;
    std::string error;
  } cases[] = {
      {kDigits.substr(0, 63), bad + "it has 63 of the 64 digits"},
      {kDigits.substr(0, 62), bad + "it has 62 of the 64 digits"},
      {kDigits + "20", bad + "it has 66 of the 64 digits"},
      {"abc", bad + "it has 3 of the 64 digits"},
      {kDigits.substr(0, 63) + "g", notDigitAt(64)},
      {"0x" + kDigits.substr(0, 62), notDigitAt(2)},
      {kDigits.substr(0, 32) + " " + kDigits.substr(33), notDigitAt(33)},
      {kDigits.substr(0, 32) + "-" + kDigits.substr(32, 30), notDigitAt(33)},
      {" " + kDigits.substr(1), notDigitAt(1)},  // trimming is the caller's business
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
  // std::toupper needs a value that fits unsigned char, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {kDigits, upper}) {
    const Result<RawKey> key = parseKey(text);
    ASSERT_TRUE(key) << text;
    for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
  }
}

TEST(Fingerprint, IsTheSha256OfTheRawKeyInLowerCase) {
  // The last key mixes upper and lower case, while its expected fingerprint is lower case
  // throughout.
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
