#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/command.h"

namespace kelvane::cmd {
namespace {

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
      {"\xc2\xa0" + kKey + "\xc2\x85", kKey},                  // no-break space, NEL
      {"\xe2\x80\x83" + kKey + "\xe3\x80\x80\xe2\x80\xa8", kKey},  // em space, ideographic space, line separator
      {"a b", "a b"},
      {" \n\t ", ""},
      {"", ""},
      {"\xff " + kKey, "\xff " + kKey},  // an invalid byte is not white space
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
