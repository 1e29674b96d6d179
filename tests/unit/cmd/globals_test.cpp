#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "cmd/commands.h"

namespace kelvane::cmd {
namespace {

using namespace std::string_view_literals;

struct UriCase {
  std::string_view uri;
  const char* database;
};

const UriCase kCases[] = {
    UriCase{"mongodb://localhost:27017/control", "control"},
    UriCase{"mongodb://localhost/", ""},
    UriCase{"mongodb://localhost", ""},
    UriCase{"mongodb://localhost/control?replicaSet=rs0&w=majority", "control"},
    UriCase{"mongodb://localhost/?authSource=admin", ""},
    UriCase{"mongodb://localhost?directConnection=true", ""},
    // Multi-host lists, with and without ports, and SRV records.
    UriCase{"mongodb://h1:27017,h2:27018,h3/control?replicaSet=rs0", "control"},
    UriCase{"mongodb://h1,h2:27018/control", "control"},
    UriCase{"mongodb+srv://cluster0.example.net/control?retryWrites=true", "control"},
    UriCase{"mongodb://[::1]:27017,[fe80::1%25eth0]/control", "control"},
    // Credentials: percent-encoded, or with an unencoded "@" in the password.
    UriCase{"mongodb://user:p%40ss%2Fw0rd@localhost/control", "control"},
    UriCase{"mongodb://user:p@ss@localhost/control", "control"},
    UriCase{"mongodb://localhost/con%74rol", "control"},
    UriCase{"mongodb://localhost/a+b", "a+b"},
    UriCase{"mongodb://localhost/contr%C3%B4le", "contr\xc3\xb4le"},
    UriCase{"mongodb://%2Ftmp%2Fmongodb-27017.sock/control", "control"},
    // Parse failures give the empty text.
    UriCase{"", ""},
    UriCase{"localhost/control", ""},
    UriCase{"://localhost/control", ""},
    UriCase{"1mongodb://localhost/control", ""},
    UriCase{"mongodb://localhost/bad%zzescape", ""},
    UriCase{"mongodb://localhost/trailing%2", ""},
    UriCase{"mongodb://[::1/control", ""},
    UriCase{"mongodb://localhost/con trol", ""},
    UriCase{"mongodb://localhost/control\0junk"sv, ""},
    // Strings the client library refuses name no database, since connect
    // would refuse them too: a database name holding "/", " ", "." or "$"
    // (decoded or not), an empty host list, a single slash after the scheme.
    UriCase{"mongodb://localhost/control/", ""},
    UriCase{"mongodb://localhost/a/b/", ""},
    UriCase{"mongodb://localhost///a//b///", ""},
    UriCase{"mongodb://localhost/%2Fcontrol%2F", ""},
    UriCase{"mongodb://localhost/my%20db", ""},
    UriCase{"mongodb://localhost/my.db", ""},
    UriCase{"mongodb:///control", ""},
    UriCase{"mongodb:/control", ""},
    // The name is the one the library connects with, wherever it is more
    // lenient than the URI syntax: it keeps a "#", takes the digits before
    // a stray letter as the port, and does not judge hosts or options.
    UriCase{"mongodb://localhost/control#frag", "control#frag"},
    UriCase{"mongodb://localhost:27x17/control", "control"},
    UriCase{"mongodb://local host/control", "control"},
    UriCase{"mongodb://localhost/con\ntrol", "con\ntrol"},
    UriCase{"mongodb://localhost/control?a=b c", "control"},
};

TEST(DatabaseFromUri, TakesTheNameTheClientLibraryReads) {
  for (const UriCase& c : kCases) {
    EXPECT_EQ(databaseFromUri(c.uri), c.database) << testing::PrintToString(std::string(c.uri));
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
