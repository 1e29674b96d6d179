/*
 * Pins how an error grows by wrapping: context adds text at the front, detail after the message
 * and a cause at the end, while the sentinels it was made from stay findable through each step.
 */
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
  // Same words as kFirst but built from plain text, so it does not match: code must test with is()
  // and not compare texts.
  const Error lookalike("first sentinel");
  EXPECT_FALSE(lookalike.is(kFirst));
  EXPECT_TRUE(lookalike.rewritten("anything").context("x").text() == "x: anything");
}

TEST(Error, RewrittenKeepsWhatItWraps) {
  const Error error = Error(kSecond).rewritten("index could not be built: custom");
  EXPECT_TRUE(error.is(kSecond));
  EXPECT_EQ(error.text(), "index could not be built: custom");
}

TEST(Error, CauseKeepsBothSentinelsAndBothTexts) {
  // The outer context lands in front of the joined text and leaves the cause's own text as it was.
  const Error error = Error(kFirst).detail("why").withCause(Error(kSecond).context("then")).context("outer");
  EXPECT_EQ(error.text(), "outer: first sentinel: why; then: second sentinel");
  EXPECT_TRUE(error.is(kFirst));
  EXPECT_TRUE(error.is(kSecond));
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->text(), "then: second sentinel");
  EXPECT_FALSE(error.cause()->is(kFirst));
}

TEST(Error, CausesChainInOrder) {
  const Sentinel third{"third sentinel"};
  // Each new cause goes to the end of the chain, so cause() gives the first one with the later two
  // behind it.
  const Error error = Error("plain").withCause(Error(kFirst)).withCause(Error(kSecond)).withCause(Error(third));
  EXPECT_EQ(error.text(), "plain; first sentinel; second sentinel; third sentinel");
  for (const Sentinel* sentinel : {&kFirst, &kSecond, &third}) EXPECT_TRUE(error.is(*sentinel));
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->text(), "first sentinel; second sentinel; third sentinel");
  EXPECT_EQ(Error("plain").cause(), nullptr);
  EXPECT_FALSE(Error("plain").withCause(Error("other")).is(kFirst));
}

}  // namespace
}  // namespace kelvane
