#include <gtest/gtest.h>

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
    EXPECT_EQ(databaseFromURI(c.uri), c.database) << testing::PrintToString(c.uri);
  }
}

}  // namespace
}  // namespace kelvane::cmd
