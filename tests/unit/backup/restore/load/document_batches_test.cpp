#include "backup/restore/load/document_batches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/io/memory_source.h"

namespace kelvane::backup {
namespace {

// A document of `size` bytes: its length, filler, the closing zero byte.
std::string document(std::uint32_t size, char fill = 'd') {
  std::string out(size, fill);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
  out.back() = '\0';
  return out;
}

struct Split {
  std::vector<std::size_t> batchSizes;
  std::string joined;  // every document again, in order
};

Result<Split> splitAll(const std::string& member, std::size_t step) {
  MemorySource source(member, step);
  DocumentBatches batches(source, member.size(), "keys");
  Split split;
  std::int64_t first = 0;
  for (;;) {
    const Result<DocumentBatch> batch = batches.next();
    if (!batch) return fail(batch.error());
    if (batch->documents.empty()) return split;
    EXPECT_EQ(batch->first, first);
    first += static_cast<std::int64_t>(batch->documents.size());
    split.batchSizes.push_back(batch->documents.size());
    for (const auto& d : batch->documents) split.joined.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
}

TEST(DocumentBatches, CutsBatchesOfAThousandWhereverTheReadsEnd) {
  std::string member;
  for (std::uint32_t i = 0; i < 2500; ++i) member += document(5 + i % 40, static_cast<char>('a' + i % 26));
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
    SCOPED_TRACE(step);
    const Result<Split> split = splitAll(member, step);
    ASSERT_TRUE(split.has_value()) << split.error().text();
    EXPECT_EQ(split->batchSizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(split->joined, member);
  }
  EXPECT_TRUE(splitAll("", SIZE_MAX).value().batchSizes.empty());
}

// A batch ends before the document that would take it past its byte budget,
// a document above the budget goes alone, and each batch's buffer is about its
// bytes (a read of a MiB or two more at most): the loader counts capacity, and
// a vector left to double would hide twice what it holds.
TEST(DocumentBatches, EndsABatchBeforeItsBytesPassTheBudget) {
  const auto third = static_cast<std::uint32_t>(kMaxBatchBytes / 3);
  const std::string member = document(third) + document(third) + document(third) + document(third + 1) +
                             document(static_cast<std::uint32_t>(kMaxBatchBytes) + 10) + document(16);
  for (const std::size_t step : {std::size_t{1} << 20, SIZE_MAX}) {
    MemorySource source(member, step);
    DocumentBatches batches(source, member.size(), "big");
    std::vector<std::size_t> sizes;
    for (;;) {
      Result<DocumentBatch> batch = batches.next();
      ASSERT_TRUE(batch.has_value()) << batch.error().text();
      if (batch->documents.empty()) break;
      sizes.push_back(batch->documents.size());
      EXPECT_LE(batch->bytes.capacity(), batch->bytes.size() + (2u << 20)) << step;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 1, 1, 1})) << step;
  }
}

// A small member's batch holds a buffer about its size, not a whole read's
// worth: the loader counts capacity, and each of thousands of small
// collections would otherwise take and zero a MiB.
TEST(DocumentBatches, ASmallMembersBatchIsAboutItsSize) {
  std::string member;
  for (int i = 0; i < 10; ++i) member += document(100);
  MemorySource source(member);
  DocumentBatches batches(source, member.size(), "small");
  const Result<DocumentBatch> batch = batches.next();
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  EXPECT_EQ(batch->documents.size(), 10u);
  EXPECT_LE(batch->bytes.capacity(), 64u << 10);
}

// The texts are the split's, counting what is left of the whole member,
// however little of it has been read.
TEST(DocumentBatches, RefusesWhatDoesNotSplit) {
  const std::string ok = document(16);
  struct Case {
    std::string what, member, message;
  };
  const Case cases[] = {
      {"trailing bytes", ok + "ab", "keys: truncated BSON: 2 trailing bytes"},
      {"length past the end", ok + document(100).substr(0, 60),
       "keys: BSON document declares length 100 with 60 bytes remaining"},
      {"huge length", ok + std::string("\xff\xff\xff\x7f", 4) + std::string(3000000, 'x'),
       "keys: BSON document declares length 2147483647 with 3000004 bytes remaining"},
      {"negative length", ok + std::string("\xfb\xff\xff\xff", 4) + std::string(20, 'x'),
       "keys: BSON document declares length -5 with 24 bytes remaining"},
      {"too short", ok + std::string("\x04\x00\x00\x00", 4) + std::string(20, 'x'),
       "keys: BSON document declares length 4 with 24 bytes remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<Split> split = splitAll(c.member, 1000);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().text(), c.message);
  }
}

// Serves the bytes it holds, then fails: a reader that asks for more than it
// has shows that it read on where it should have stopped.
class TrippingSource : public ByteSource {
 public:
  explicit TrippingSource(std::string bytes) : bytes_(std::move(bytes)), inner_(bytes_) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const Result<std::size_t> got = inner_.read(into);
    if (got && *got == 0 && !into.empty()) return fail("read on past the refusal");
    return got;
  }

 private:
  std::string bytes_;
  MemorySource inner_;
};

// A claim longer than the whole member is refused from the member's length
// alone: reading on to prove it would pull up to 2 GiB into memory first.
TEST(DocumentBatches, RefusesALengthPastTheMemberWithoutReadingOn) {
  const std::string ok = document(16);
  constexpr std::uint64_t kMemberBytes = 3'000'000;
  for (const std::uint32_t claim : {std::uint32_t{5'000'000}, std::uint32_t{0x7fffffff}}) {
    SCOPED_TRACE(claim);
    std::string head = ok;
    for (int i = 0; i < 4; ++i) head += static_cast<char>(claim >> (8 * i));
    head += std::string(60'000, 'x');  // the rest of the member is never served
    TrippingSource source(head);
    DocumentBatches batches(source, kMemberBytes, "keys");
    const Result<DocumentBatch> batch = batches.next();
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().text(),
              "keys: BSON document declares length " + std::to_string(claim) + " with 2999984 bytes remaining");
  }
}

}  // namespace
}  // namespace kelvane::backup
