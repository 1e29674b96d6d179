/*
 * Checks that only a count of exactly 1 takes the singular, and that the plural adds s unless a
 * third argument spells it out.
 */
#include "support/text/counted.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Counted, TakesTheSingularForOneAlone) {
  EXPECT_EQ(counted(1, "collection"), "1 collection");
  EXPECT_EQ(counted(0, "collection"), "0 collections");
  EXPECT_EQ(counted(2, "document"), "2 documents");
  EXPECT_EQ(counted(-1, "document"), "-1 documents");
  EXPECT_EQ(counted(1, "index", "indexes"), "1 index");
  EXPECT_EQ(counted(3, "index", "indexes"), "3 indexes");
}

}  // namespace
}  // namespace kelvane
