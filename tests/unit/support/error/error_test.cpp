#include "support/error/error.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

const Sentinel kFirst{"first sentinel"};
const Sentinel kSecond{"second sentinel"};

TEST(Error, WrappingKeepsTextAndIdentity) {
  const Error error = Error(kFirst).detail("why").context("outer").context("outermost");
  EXPECT_EQ(error.text(), "outermost: outer: first sentinel: why");
  EXPECT_TRUE(error.is(kFirst));
  EXPECT_FALSE(error.is(kSecond));
}

TEST(Error, IdentityIsNotText) {
  const Error lookalike("first sentinel");
  EXPECT_FALSE(lookalike.is(kFirst));
  EXPECT_TRUE(lookalike.rewritten("anything").context("x").text() == "x: anything");
}

TEST(Error, RewrittenKeepsWhatItWraps) {
  const Error error = Error(kSecond).rewritten("index could not be built: custom");
  EXPECT_TRUE(error.is(kSecond));
  EXPECT_EQ(error.text(), "index could not be built: custom");
}

}  // namespace
}  // namespace kelvane
