#include "support/text/html_safe_json.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(HtmlSafeJSON, EscapesOnlyTheHtmlSensitiveCharacters) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({ "name" : "a<b>&c" })", R"({ "name" : "a\u003cb\u003e\u0026c" })"},
      {"[\"\xE2\x80\xA8|\xE2\x80\xA9\"]", R"(["\u2028|\u2029"])"},
      // Neighbours of the separators and other non-ASCII text stay as they are.
      {"\"\xE2\x80\xA7 caf\xC3\xA9 \xE2\x80\xAA\"", "\"\xE2\x80\xA7 caf\xC3\xA9 \xE2\x80\xAA\""},
      {R"("\\<")", R"("\\\u003c")"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlSafeJson(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelvane
