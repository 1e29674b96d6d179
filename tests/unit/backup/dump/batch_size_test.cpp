#include "backup/dump/batch_size.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::backup {
namespace {

TEST(BatchSize, HoldsAboutOneReplyOfTheAverageDocument) {
  const struct {
    std::int64_t averageBytes;
    std::int32_t batchSize;
  } cases[] = {
      {0, 0},  // nothing known: the server's own
      {-1, 0},       {1024, 4096}, {4 << 20, 1}, {(4 << 20) + 1, 1},
      {16 << 20, 1},  // larger than a reply: one at a time
      {1, 4 << 20},
  };
  for (const auto& c : cases) EXPECT_EQ(batchSizeFor(c.averageBytes), c.batchSize) << c.averageBytes;
}

// Asked again after a reply too large, from the server's own batch or the
// average's, down to one document a reply, and then no more.
TEST(BatchSize, ShrinksToOneDocumentAndStops) {
  for (const std::int32_t first : {0, 530, 2}) {
    std::vector<std::int32_t> sizes;
    for (std::int32_t size = smallerBatch(first); size != 0; size = smallerBatch(size)) {
      ASSERT_LT(sizes.size(), 32u) << "the sizes end";
      sizes.push_back(size);
    }
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), 1) << first;
    for (std::size_t i = 1; i < sizes.size(); ++i) EXPECT_LT(sizes[i], sizes[i - 1]);
  }
  EXPECT_EQ(smallerBatch(0), 25) << "a quarter of MongoDB's first batch";
}

}  // namespace
}  // namespace kelvane::backup
