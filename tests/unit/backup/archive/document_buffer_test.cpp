#include "backup/archive/document_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::backup {
namespace {

// Documents of varied sizes, enough to make the buffer grow many times.
std::vector<std::vector<std::uint8_t>> sampleDocuments() {
  std::vector<std::vector<std::uint8_t>> documents;
  for (int i = 0; i < 300; ++i) documents.emplace_back(static_cast<std::size_t>(1 + (i * 37) % 1500), std::uint8_t(i));
  return documents;
}

TEST(DocumentBuffer, KeepsEveryByteInOrderAcrossGrowth) {
  DocumentBuffer buffer;
  std::vector<std::uint8_t> expected;
  for (const auto& document : sampleDocuments()) {
    buffer.append(document);
    expected.insert(expected.end(), document.begin(), document.end());
  }
  buffer.append({});  // an empty span still counts, adding no bytes
  EXPECT_EQ(buffer.count(), 301);
  EXPECT_TRUE(std::ranges::equal(buffer.bytes(), expected));
}

TEST(DocumentBuffer, CopiesAreIndependentAndMovesLeaveAnEmptyBuffer) {
  DocumentBuffer original;
  original.append(std::vector<std::uint8_t>{1, 2, 3});
  DocumentBuffer copy = original;
  copy.append(std::vector<std::uint8_t>{4});
  EXPECT_EQ(original.bytes().size(), 3u);
  EXPECT_EQ(copy.bytes().size(), 4u);
  EXPECT_EQ(copy.count(), 2);

  DocumentBuffer moved = std::move(copy);
  EXPECT_EQ(moved.count(), 2);
  EXPECT_TRUE(copy.bytes().empty());  // NOLINT: a moved-from buffer is empty, not broken
  EXPECT_EQ(copy.count(), 0);
  copy.append(std::vector<std::uint8_t>{9});
  EXPECT_EQ(copy.bytes()[0], 9);
}

}  // namespace
}  // namespace kelvane::backup
