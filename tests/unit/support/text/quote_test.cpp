/*
 * Checks two ways of preparing text for a terminal. Quoting wraps the text in quotation marks and
 * escapes what is invisible, ambiguous or not valid UTF-8. The lighter form adds no marks and
 * touches only control characters, leaving quotation marks and backslashes alone.
 */
#include "support/text/quote.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Quote, EscapesWhatATerminalWouldNotShow) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},  // letters stay
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                                          // so does an emoji
      {"\xc2\x85", R"("\u0085")"},                                                           // NEL
      {"\xc2\xa0", R"("\u00a0")"},                                                           // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                                                       // zero-width space
      {"\xe2\x80\xae", R"("\u202e")"},                                                       // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},                                                       // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                                               // language tag
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << testing::PrintToString(c.text);
  }
}

TEST(EscapeControls, EscapesOnlyWhatWouldBreakTheLineOrSteerTheTerminal) {
  // Some literals are split because a hex escape takes in every hex digit that follows: written as
  // one, \x9b31 would be a single escape. A bare 9b byte is escaped since 8-bit terminals take it
  // for the control sequence introducer, while ff passes through.
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {R"(plain "quoted" back\slash)", R"(plain "quoted" back\slash)"},
      {"line\nbreak\r\n", R"(line\nbreak\r\n)"},
      {"tab\t", R"(tab\t)"},
      {"\x1b]0;title\a\x1b[2J", R"(\x1b]0;title\a\x1b[2J)"},
      {std::string("nul\0", 4), R"(nul\x00)"},
      {"\x7f", R"(\x7f)"},
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},  // C1 control sequence introducer
      // no-break space, "café", right-to-left override: shown, if oddly
      {"\xc2\xa0"
       "caf\xc3\xa9 \xe2\x80\xae",
       "\xc2\xa0"
       "caf\xc3\xa9 \xe2\x80\xae"},
      {"\x9b"
       "31m \xff",
       R"(\x9b31m \xff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.text), c.escaped) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace kelvane
