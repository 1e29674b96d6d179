#include "cli/list_flag.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvane::cli {
namespace {

using Names = std::vector<std::string>;

struct ListCase {
  const char* value;
  Names names;
};

TEST(ListValue, SplitsIntoVerbatimNames) {
  const ListCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a , b ", {" a ", " b "}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a,,b", {"a", "", "b"}},
      {R"("a,b",c)", {"a,b", "c"}},
      {R"("")", {""}},
      {R"("say ""hi""")", {R"(say "hi")"}},
      {R"(a,"b")", {"a", "b"}},
      {"line\nbreak", {"line\nbreak"}},
      {"caf\xc3\xa9", {"caf\xc3\xa9"}},
  };
  for (const ListCase& c : cases) {
    const auto names = parseListValue(c.value);
    ASSERT_TRUE(names) << c.value << ": " << names.error().text();
    EXPECT_EQ(*names, c.names) << c.value;
  }
}

TEST(ListValue, RefusesMalformedQuotes) {
  for (const char* value : {R"("a)", R"(a"b)", R"("a"b)", R"( "a")", R"("a" ,b)", R"(a,")"}) {
    const auto names = parseListValue(value);
    ASSERT_FALSE(names) << value;
    EXPECT_TRUE(names.error().text().starts_with("malformed list ")) << names.error().text();
  }
}

// Runs a parser with one list flag over `args` (program name excluded).
Names parseFlag(std::vector<std::string> args) {
  CLI::App app;
  Names into;
  addListFlag(app, "--exclude", into, "help");
  std::ranges::reverse(args);
  app.parse(args);
  return into;
}

TEST(ListFlag, OccurrencesAppendInOrder) {
  EXPECT_EQ(parseFlag({"--exclude", "a,b", "--exclude", "c"}), (Names{"a", "b", "c"}));
  EXPECT_EQ(parseFlag({"--exclude=a", "--exclude", "", "--exclude", R"("b,c")"}), (Names{"a", "b,c"}));
  EXPECT_EQ(parseFlag({}), Names{});
}

TEST(ListFlag, EachOccurrenceTakesOneValue) { EXPECT_THROW(parseFlag({"--exclude", "a", "b"}), CLI::ExtrasError); }

TEST(ListFlag, MalformedValueIsAFlagError) {
  try {
    parseFlag({"--exclude", "ok", "--exclude", R"(x"y)"});
    FAIL() << "no error";
  } catch (const CLI::ValidationError& error) {
    EXPECT_STREQ(error.what(), R"(--exclude: malformed list "x\"y": a quote inside an unquoted name)");
  }
}

}  // namespace
}  // namespace kelvane::cli
