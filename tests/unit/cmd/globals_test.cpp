#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/command.h"

namespace kelvane::cmd {
namespace {

struct UriCase {
  const char* uri;
  const char* database;
};

const UriCase kCases[] = {
    UriCase{"mongodb://localhost:27017/control", "control"},
    UriCase{"mongodb://localhost/control/", "control"},
    UriCase{"mongodb://localhost/", ""},
    UriCase{"mongodb://localhost", ""},
    UriCase{"mongodb://localhost/a/b/", "a/b"},
    UriCase{"mongodb://localhost///a//b///", "a//b"},
    UriCase{"mongodb://localhost/control?replicaSet=rs0&w=majority", "control"},
    UriCase{"mongodb://localhost/?authSource=admin", ""},
    UriCase{"mongodb://localhost/control#frag", "control"},
    UriCase{"mongodb://localhost?directConnection=true", ""},
    // Multi-host lists, with and without ports, and SRV records.
    UriCase{"mongodb://h1:27017,h2:27018,h3/control?replicaSet=rs0", "control"},
    UriCase{"mongodb://h1,h2:27018/control", "control"},
    UriCase{"mongodb+srv://cluster0.example.net/control?retryWrites=true", "control"},
    UriCase{"mongodb://[::1]:27017,[fe80::1%25eth0]/control", "control"},
    // Credentials: percent-encoded, or with an unencoded "@" in the password.
    UriCase{"mongodb://user:p%40ss%2Fw0rd@localhost/control", "control"},
    UriCase{"mongodb://user:p@ss@localhost/control", "control"},
    // Percent-decoding happens before the slashes are trimmed.
    UriCase{"mongodb://localhost/con%74rol", "control"},
    UriCase{"mongodb://localhost/%2Fcontrol%2F", "control"},
    UriCase{"mongodb://localhost/my%20db", "my db"},
    UriCase{"mongodb://localhost/a+b", "a+b"},
    UriCase{"mongodb://localhost/contr%C3%B4le", "contr\xc3\xb4le"},
    UriCase{"mongodb://%2Ftmp%2Fmongodb-27017.sock/control", "control"},
    UriCase{"mongodb:///control", "control"},
    UriCase{"mongodb:/control", "control"},
    // Parse failures give the empty text.
    UriCase{"", ""},
    UriCase{"localhost/control", ""},
    UriCase{"://localhost/control", ""},
    UriCase{"1mongodb://localhost/control", ""},
    UriCase{"mongodb://localhost/bad%zzescape", ""},
    UriCase{"mongodb://localhost/trailing%2", ""},
    UriCase{"mongodb://localhost:27x17/control", ""},
    UriCase{"mongodb://[::1/control", ""},
    UriCase{"mongodb://local host/control", ""},
    UriCase{"mongodb://localhost/con trol", ""},
    UriCase{"mongodb://localhost/con\ntrol", ""},
    UriCase{"mongodb://localhost/control?a=b c", ""},
};

TEST(DatabaseFromUri, TakesTheDecodedPathWithoutOuterSlashes) {
  for (const UriCase& c : kCases) {
    EXPECT_EQ(databaseFromUri(c.uri), c.database) << testing::PrintToString(c.uri);
  }
}

const std::string kKey(64, 'a');

// Sets KEY_ENCRYPTION_KEY for one test and restores the absence after it.
class KeyFromEnv : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("KEY_ENCRYPTION_KEY"); }
  static void set(const std::string& value) { setenv("KEY_ENCRYPTION_KEY", value.c_str(), 1); }
};

TEST_F(KeyFromEnv, TrimsUnicodeWhiteSpace) {
  const struct {
    std::string value;
    std::string key;
  } cases[] = {
      {kKey, kKey},
      {kKey + "\n", kKey},
      {"  " + kKey + " \r\n", kKey},
      {"\t\v\f" + kKey, kKey},
      {"\xc2\xa0" + kKey + "\xc2\x85", kKey},                      // no-break space, NEL
      {"\xe2\x80\x83" + kKey + "\xe3\x80\x80\xe2\x80\xa8", kKey},  // em space, ideographic space, line separator
      {"a b", "a b"},
      {" \n\t ", ""},
      {"", ""},
      {"\xff " + kKey, "\xff " + kKey},                // an invalid byte is not white space
      {"\xe2\x80\x8b" + kKey, "\xe2\x80\x8b" + kKey},  // zero-width space is not white space either
  };
  for (const auto& c : cases) {
    set(c.value);
    EXPECT_EQ(keyFromEnv(), c.key) << testing::PrintToString(c.value);
  }
}

TEST_F(KeyFromEnv, UnsetIsEmpty) {
  unsetenv("KEY_ENCRYPTION_KEY");
  EXPECT_EQ(keyFromEnv(), "");
}

}  // namespace
}  // namespace kelvane::cmd
