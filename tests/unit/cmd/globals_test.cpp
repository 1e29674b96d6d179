#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "cmd/commands.h"
#include "support/test_support.h"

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
    EXPECT_EQ(databaseFromUri(c.uri), c.database) << ::testing::PrintToString(std::string(c.uri));
  }
}

const std::string kKey(64, 'a');

// Sets KEY_ENCRYPTION_KEY for one test and restores the absence after it.
class KeyFromEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("KEY_ENCRYPTION_KEY");
    unsetenv("KEY_ENCRYPTION_KEY_FILE");
  }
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
    const Result<KeyText> key = keyFromEnv();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->hex, c.key) << ::testing::PrintToString(c.value);
  }
}

TEST_F(KeyFromEnv, UnsetIsEmpty) {
  unsetenv("KEY_ENCRYPTION_KEY");
  const Result<KeyText> key = keyFromEnv();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex, "");
  EXPECT_EQ(key->warning, "");
}

// Mounted secrets and *_FILE variables: the file's text, trimmed as the
// variable is, and a word when others may read it.
TEST_F(KeyFromEnv, ReadsTheFileKeyEncryptionKeyFileNames) {
  const testing::TempDir dir;
  const std::string file = (dir.path() / "key").string();
  const struct {
    std::string text;
    std::filesystem::perms perms;
    std::string key;
    std::string warning;
  } cases[] = {
      {kKey + "\n", std::filesystem::perms::owner_read, kKey, ""},
      {"\t " + kKey + " \r\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, kKey, ""},
      {"\n", std::filesystem::perms::owner_read, "", ""},
      {kKey, std::filesystem::perms::owner_read | std::filesystem::perms::group_read, kKey,
       "KEY_ENCRYPTION_KEY_FILE \"" + file +
           "\" is readable by its group; make it readable by its owner alone "
           "(chmod 600)"},
      {kKey, std::filesystem::perms::owner_read | std::filesystem::perms::others_read, kKey,
       "KEY_ENCRYPTION_KEY_FILE \"" + file +
           "\" is readable by every user; make it readable by its owner alone "
           "(chmod 600)"},
  };
  setenv("KEY_ENCRYPTION_KEY_FILE", file.c_str(), 1);
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    testing::writeFile(file, c.text);
    std::filesystem::permissions(file, c.perms);
    const Result<KeyText> key = keyFromEnv();
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->hex, c.key) << ::testing::PrintToString(c.text);
    EXPECT_EQ(key->warning, c.warning) << ::testing::PrintToString(c.text);
  }
}

TEST_F(KeyFromEnv, RefusesAFileItCannotUseOrAKeyGivenTwice) {
  const testing::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  const std::string large = (dir.path() / "large").string();
  testing::writeFile(large, std::string(128 * 1024, 'a'));
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* variable;
    std::string file;
    std::string error;
  } cases[] = {
      {nullptr, missing, "read KEY_ENCRYPTION_KEY_FILE \"" + missing + "\": No such file or directory"},
      {nullptr, dir.path().string(),
       "read KEY_ENCRYPTION_KEY_FILE \"" + dir.path().string() +
           "\": it is a directory, not a regular file; name the file that holds the key"},
      // With no writer, it held the open for ever.
      {nullptr, fifo,
       "read KEY_ENCRYPTION_KEY_FILE \"" + fifo +
           "\": it is a FIFO, not a regular file; name the file that holds the key"},
      {nullptr, large, "read KEY_ENCRYPTION_KEY_FILE \"" + large + "\": larger than any key file, so not one"},
      {"  ", missing, "read KEY_ENCRYPTION_KEY_FILE \"" + missing + "\": No such file or directory"},
      {kKey.c_str(), missing, "KEY_ENCRYPTION_KEY and KEY_ENCRYPTION_KEY_FILE are both set; set only one of them"},
  };
  for (const auto& c : cases) {
    if (c.variable != nullptr) setenv("KEY_ENCRYPTION_KEY", c.variable, 1);
    setenv("KEY_ENCRYPTION_KEY_FILE", c.file.c_str(), 1);
    const Result<KeyText> key = keyFromEnv();
    ASSERT_FALSE(key) << c.file;
    EXPECT_EQ(key.error().text(), c.error);
    unsetenv("KEY_ENCRYPTION_KEY");
  }
}

}  // namespace
}  // namespace kelvane::cmd
