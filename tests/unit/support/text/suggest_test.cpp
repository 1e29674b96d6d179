#include "support/text/suggest.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

const std::vector<std::string> kCommands{"backup", "restore", "inspect", "verify"};

TEST(Suggest, OffersCloseOrPrefixedNames) {
  const struct {
    const char* typed;
    std::vector<std::string> suggested;
  } cases[] = {
      {"bakup", {"backup"}},
      {"BACKUP", {"backup"}},
      {"restor", {"restore"}},
      {"ver", {"verify"}},
      {"inspcet", {"inspect"}},
      {"xyz", {}},
      {"", {}},
      {"backupp", {"backup"}},
      // The very name typed was refused for some other reason; only its
      // other spellings are worth naming.
      {"backup", {}},
      {"Backup", {"backup"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggestionsFor(c.typed, kCommands, Closeness::kSpellingOrPrefix), c.suggested) << c.typed;
  }
}

// A flag is never cut short, so one that begins another is another flag.
TEST(Suggest, OffersFlagsByTheirSpellingAlone) {
  const std::vector<std::string> flags{"--allow-no-key", "--allow-empty", "--out", "--all"};
  EXPECT_EQ(suggestionsFor("--al", flags, Closeness::kSpelling), std::vector<std::string>{"--all"});
  EXPECT_EQ(suggestionsFor("--allow", {"--allow-no-key", "--allow-empty"}, Closeness::kSpelling),
            std::vector<std::string>{});
  EXPECT_EQ(suggestionsFor("--otu", flags, Closeness::kSpelling), std::vector<std::string>{"--out"});
  EXPECT_EQ(suggestionsFor("--allow-no-kye", flags, Closeness::kSpelling), std::vector<std::string>{"--allow-no-key"});
}

TEST(Suggest, KeepsTheErrorOnOneLine) {
  EXPECT_EQ(didYouMean({}), "");
  EXPECT_EQ(didYouMean({"backup"}), R"(; did you mean "backup"?)");
  EXPECT_EQ(didYouMean({"a", "b", "c"}), R"(; did you mean "a", "b" or "c"?)");
}

}  // namespace
}  // namespace kelvane
