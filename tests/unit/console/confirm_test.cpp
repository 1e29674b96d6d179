#include "console/confirm.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kelvane::console {
namespace {

const std::string kConsequence = "This drops users from \"ops\" on db1:27017 and reloads it from the archive.";
const std::string kPrompt = kConsequence + "\nType the database name to continue: ";

TEST(ConfirmDestruction, ConfirmDbDecidesWithoutAPrompt) {
  struct Case {
    std::string confirmDB;
    bool interactive;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"ops", true, ""},
      {"ops", false, ""},
      {"Ops", true, "restore not confirmed: --confirm-db says \"Ops\" but the target is \"ops\""},
      {"ops ", false, "restore not confirmed: --confirm-db says \"ops \" but the target is \"ops\""},
      {"", false, "restore not confirmed: --force with no terminal needs --confirm-db ops"},
  };
  for (const Case& c : cases) {
    std::istringstream in("ops\n");
    std::ostringstream out;
    const Status status = confirmDestruction(in, out, c.interactive, c.confirmDB, "ops", kConsequence);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.confirmDB << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status) << c.confirmDB;
      EXPECT_TRUE(status.error().is(kErrNotConfirmed));
      EXPECT_EQ(status.error().text(), c.error);
    }
    EXPECT_EQ(out.str(), "") << "no prompt for " << c.confirmDB;
  }
}

TEST(ConfirmDestruction, AtATerminalTheTypedNameDecides) {
  struct Case {
    std::string typed;
    bool passes;
  };
  const Case cases[] = {
      {"ops\n", true},
      {"  ops \t\r\n", true},
      {"ops", true},                        // input closed after the name
      {"\xC2\xA0ops\xE3\x80\x80\n", true},  // no-break and ideographic spaces
      {"ops\nmore\n", true},                // only the first line is read
      {"OPS\n", false},
      {"o ps\n", false},
      {"\n", false},
      {"", false},  // input closed without an answer
  };
  for (const Case& c : cases) {
    std::istringstream in(c.typed);
    std::ostringstream out;
    const Status status = confirmDestruction(in, out, true, "", "ops", kConsequence);
    // Input closed before a line break (Ctrl-D) leaves the prompt's line to end.
    const bool closed = c.typed.find('\n') == std::string::npos;
    EXPECT_EQ(out.str(), kPrompt + (closed ? "\n" : "")) << '"' << c.typed << '"';
    if (c.passes) {
      EXPECT_TRUE(status) << '"' << c.typed << "\": " << status.error().text();
    } else {
      ASSERT_FALSE(status) << '"' << c.typed << '"';
      EXPECT_TRUE(status.error().is(kErrNotConfirmed));
      EXPECT_EQ(status.error().text(), "restore not confirmed: that is not \"ops\"");
    }
  }
}

TEST(ConfirmDestruction, AFailedReadIsARefusal) {
  std::istringstream in("ops\n");
  in.setstate(std::ios::badbit);
  std::ostringstream out;
  const Status status = confirmDestruction(in, out, true, "", "ops", kConsequence);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kErrNotConfirmed));
  EXPECT_TRUE(status.error().text().starts_with("restore not confirmed: ")) << status.error().text();
}

}  // namespace
}  // namespace kelvane::console
