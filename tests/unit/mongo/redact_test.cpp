#include "mongo/redact.h"

#include <gtest/gtest.h>

namespace kelvane::mongo {
namespace {

struct RedactCase {
  const char* uri;
  const char* text;
  const char* expected;
};

TEST(RedactUriSecrets, MasksEveryFormOfThePassword) {
  const RedactCase cases[] = {
      // The library quotes a password it refuses to parse.
      {"mongodb://u:s3:cret@h/", R"(Password "s3:cret" must not have unescaped chars)",
       R"(Password "xxxxx" must not have unescaped chars)"},
      {"mongodb://u:p%40ss@h/", "p%40ss or p@ss", "xxxxx or xxxxx"},
      // Parsers differ on which "@" ends the user information.
      {"mongodb://u:first@second@h/", "first and first@second", "xxxxx and xxxxx"},
      {"mongodb://u:pw@h/?tlsCertificateKeyFilePassword=keypw&x=1", "pw keypw", "xxxxx xxxxx"},
      {"mongodb://u:pw@h/?TLSCERTIFICATEKEYFILEPASSWORD=keypw", "keypw", "xxxxx"},
      {"mongodb://u:pw@h/", "pwpw", "xxxxxxxxxx"},
  };
  for (const RedactCase& c : cases) {
    EXPECT_EQ(redactUriSecrets(c.text, c.uri), c.expected) << c.uri;
  }
}

TEST(RedactUriSecrets, LeavesTextAloneWithoutAPassword) {
  const RedactCase cases[] = {
      {"mongodb://user@host:27017/db", "user@host:27017 refused", "user@host:27017 refused"},
      {"mongodb://host:27017/db?u=1", "host:27017", "host:27017"},
      {"not a uri at all", "not a uri at all", "not a uri at all"},
      {"mongodb://u:@h/", "u:@h", "u:@h"},
  };
  for (const RedactCase& c : cases) {
    EXPECT_EQ(redactUriSecrets(c.text, c.uri), c.expected) << c.uri;
  }
}

}  // namespace
}  // namespace kelvane::mongo
