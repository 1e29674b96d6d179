#include "support/io/sticky_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// A source that plays a script of results, one a read, and counts the reads.
class ScriptedSource : public ByteSource {
 public:
  ScriptedSource(std::vector<Result<std::size_t>> script, int& reads) : script_(std::move(script)), reads_(reads) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t at = static_cast<std::size_t>(reads_++);
    if (at >= script_.size()) return 0;
    if (script_[at]) std::fill_n(into.begin(), *script_[at], std::uint8_t{'x'});
    return script_[at];
  }

 private:
  std::vector<Result<std::size_t>> script_;
  int& reads_;
};

// A check that fails as the source ends (a digest that does not match, say)
// is what every later read returns, never the 0 of a clean end; and an end
// stays an end.
TEST(StickySource, AFailureAndAnEndStick) {
  struct Case {
    std::string what;
    std::vector<Result<std::size_t>> script;
    std::string failure;  // empty for a clean end
  };
  const Case cases[] = {
      {"failure at the end",
       {3, fail("keys checksum abc, manifest says def"), 0, 5},
       "keys checksum abc, manifest says def"},
      {"clean end", {3, 0, 5, fail("never asked")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int reads = 0;
    StickySource sticky(std::make_unique<ScriptedSource>(c.script, reads));
    std::vector<std::uint8_t> into(16);
    EXPECT_EQ(sticky.read(into).value(), 3u);
    for (int again = 0; again < 3; ++again) {
      const Result<std::size_t> got = sticky.read(into);
      if (c.failure.empty()) {
        EXPECT_EQ(got.value(), 0u);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.failure);
      }
    }
    EXPECT_EQ(reads, 2) << "the source is not asked again";
  }
}

}  // namespace
}  // namespace kelvane
