#include "backup/archive/gzip/gzip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/thread/guarded.h"

namespace kelvane::backup {
namespace {

using testing::MemorySink;

constexpr std::size_t kBlock = GzipWriter::kBlockSize;

// Data that compresses as collections do: repeats of a few hundred bytes at
// distances up to the whole window.
std::vector<std::uint8_t> sampleData(std::size_t size) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> phrases(24 * 1024);
  for (std::uint8_t& byte : phrases) byte = static_cast<std::uint8_t>('a' + random() % 26);
  std::vector<std::uint8_t> data;
  data.reserve(size);
  while (data.size() < size) {
    const std::size_t start = random() % (phrases.size() - 512);
    const std::size_t length = std::min<std::size_t>(64 + random() % 448, size - data.size());
    data.insert(data.end(), phrases.begin() + start, phrases.begin() + start + length);
    if (data.size() < size) data.push_back(static_cast<std::uint8_t>(random()));
  }
  return data;
}

// The gzip member of today's single stream: zlib's DEFLATE over all of it at once.
std::vector<std::uint8_t> singleStream(const std::vector<std::uint8_t>& data, int level = 6) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&stream, data.size()));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data() + start;
  stream.avail_out = static_cast<uInt>(out.size() - start);
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  const auto crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return out;
}

// Inflates one gzip member that must fill `gz` exactly; zlib checks the
// CRC-32 and the length in the trailer. Nothing when anything is wrong.
std::optional<std::vector<std::uint8_t>> gunzipOneMember(const std::vector<std::uint8_t>& gz) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(gz.data());
  stream.avail_in = static_cast<uInt>(gz.size());
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  int code = Z_OK;
  while (code == Z_OK) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    code = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer.begin(), buffer.end() - stream.avail_out);
  }
  const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// Writes `data` in pieces of the given sizes, cycling through them.
Status writeInPieces(GzipWriter& gz, const std::vector<std::uint8_t>& data, const std::vector<std::size_t>& pieces) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    if (Status s = gz.write(std::span(data).subspan(at, n)); !s) return s;
    at += n;
  }
  return gz.finish();
}

TEST(GzipWriter, TheSingleStreamIsTodaysZlibStreamByteForByteWhateverTheThreads) {
  for (const unsigned threads : {1u, 4u}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock + 1, 3 * kBlock + 313}) {
      const std::vector<std::uint8_t> data = sampleData(size);
      MemorySink sink;
      GzipWriter gz(sink, threads, GzipLayout::kSingleStream);
      ASSERT_TRUE(writeInPieces(gz, data, {512, 1, 70000, 3}));
      EXPECT_EQ(sink.data, singleStream(data)) << threads << " threads, " << size << " bytes";
    }
  }
}

std::uint64_t littleEndian(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

// The members of a block-layout stream as a reader finds them, by the size
// field alone, each with the offset its header gives.
struct FoundMember {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

std::vector<FoundMember> membersBySize(const std::vector<std::uint8_t>& gz) {
  const std::vector<std::uint8_t> fixed{0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 16, 0, 'K', 'V', 12, 0};
  std::vector<FoundMember> members;
  std::size_t at = 0;
  while (at < gz.size()) {
    EXPECT_GE(gz.size() - at, 36u);
    if (gz.size() - at < 36) break;
    EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), gz.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    const std::size_t size = littleEndian(gz, at + 16, 4);
    EXPECT_LE(size, gz.size() - at) << "member at " << at;
    if (size > gz.size() - at || size == 0) break;
    members.push_back(
        {littleEndian(gz, at + 20, 8),
         {gz.begin() + static_cast<std::ptrdiff_t>(at), gz.begin() + static_cast<std::ptrdiff_t>(at + size)}});
    at += size;
  }
  EXPECT_EQ(at, gz.size()) << "the size fields lead exactly to the end";
  return members;
}

// The level is zlib's for the single stream, byte for byte, and libdeflate's
// for blocks, where a higher one writes less; one outside 1 to 9 is brought
// to the nearest end.
TEST(GzipWriter, TheLevelIsGzipsMappedOntoEitherCompressor) {
  const std::vector<std::uint8_t> data = sampleData(3 * kBlock + 313);
  const auto written = [&](GzipLayout layout, int level) {
    MemorySink sink;
    GzipWriter gz(sink, 4, layout, level);
    EXPECT_TRUE(writeInPieces(gz, data, {70000}));
    return sink.data;
  };
  for (const int level : {1, 9}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    EXPECT_EQ(written(GzipLayout::kSingleStream, level), singleStream(data, level));
  }
  EXPECT_EQ(written(GzipLayout::kSingleStream, 0), singleStream(data, 1));
  EXPECT_EQ(written(GzipLayout::kSingleStream, 12), singleStream(data, 9));
  const std::vector<std::uint8_t> fast = written(GzipLayout::kBlocks, 1), small = written(GzipLayout::kBlocks, 9);
  EXPECT_GT(fast.size(), small.size()) << "level 1 against level 9";
  EXPECT_EQ(written(GzipLayout::kBlocks, 12), small);
  for (const std::vector<std::uint8_t>* blocks : {&fast, &small}) {
    std::vector<std::uint8_t> inflated;
    for (const FoundMember& member : membersBySize(*blocks)) {
      const std::optional<std::vector<std::uint8_t>> piece = gunzipOneMember(member.bytes);
      ASSERT_TRUE(piece);
      inflated.insert(inflated.end(), piece->begin(), piece->end());
    }
    EXPECT_TRUE(inflated == data);
  }
}

TEST(GzipWriter, BlocksAreMembersThatInflateAloneAndSayWhereTheyAreAroundBlockBoundaries) {
  const std::size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 5 * kBlock + 4321};
  for (const unsigned threads : {1u, 2u, 4u}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << size << " bytes");
      const std::vector<std::uint8_t> data = sampleData(size);
      MemorySink sink;
      GzipWriter gz(sink, threads, GzipLayout::kBlocks);
      ASSERT_TRUE(writeInPieces(gz, data, {512, 100000, 1, kBlock}));

      const std::vector<FoundMember> members = membersBySize(sink.data);
      EXPECT_EQ(members.size(), std::max<std::size_t>(1, (size + kBlock - 1) / kBlock))
          << "full blocks, and no empty member but for no data at all";
      std::vector<std::uint8_t> whole;
      for (const FoundMember& member : members) {
        EXPECT_EQ(member.offset, whole.size());
        const std::optional<std::vector<std::uint8_t>> inflated = gunzipOneMember(member.bytes);
        ASSERT_TRUE(inflated.has_value()) << "a complete gzip member, its trailer checked, at " << member.offset;
        whole.insert(whole.end(), inflated->begin(), inflated->end());
      }
      EXPECT_TRUE(whole == data);
    }
  }
}

TEST(GzipWriter, BlocksCostLittleBesideTheSingleStream) {
  // Each member starts without the data before it; at this block size that
  // must stay a fraction of a percent, and libdeflate usually wins it back.
  const std::vector<std::uint8_t> data = sampleData(12 * kBlock);
  MemorySink sink;
  GzipWriter gz(sink, 4, GzipLayout::kBlocks);
  ASSERT_TRUE(writeInPieces(gz, data, {kBlock}));
  const std::size_t single = singleStream(data).size();
  EXPECT_LE(sink.data.size(), single + single / 100) << "single stream: " << single;
}

// Takes `accepted` writes, then fails every write from then on.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(int accepted) : accepted_(accepted) {}
  Status write(std::span<const std::uint8_t>) override {
    ++calls;
    if (calls > accepted_) return fail("write archive.tar.gz: No space left on device");
    return {};
  }
  int calls = 0;

 private:
  int accepted_;
};

TEST(GzipWriter, TheSinksFirstFailureSticksAndStopsTheWork) {
  const std::vector<std::uint8_t> data = sampleData(12 * kBlock);
  for (const auto& [threads, layout] : {std::pair{1u, GzipLayout::kSingleStream}, std::pair{1u, GzipLayout::kBlocks},
                                        std::pair{4u, GzipLayout::kBlocks}}) {
    for (const int accepted : {0, 1, 6}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, sink fails after " << accepted << " writes");
      FailingSink sink(accepted);
      GzipWriter gz(sink, threads, layout);
      Status status;
      for (std::size_t at = 0; at < data.size() && status; at += kBlock) {
        status = gz.write(std::span(data).subspan(at, kBlock));
      }
      if (status) status = gz.finish();
      ASSERT_FALSE(status) << "a failing sink fails the stream, at the latest in finish";
      EXPECT_EQ(status.error().text(), "write archive.tar.gz: No space left on device");
      EXPECT_EQ(sink.calls, accepted + 1) << "nothing more reaches the sink after its failure";

      const Status again = gz.write(std::span(data).first(10));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), status.error().text());
      const Status finished = gz.finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().text(), status.error().text());
      EXPECT_EQ(sink.calls, accepted + 1);
    }
  }
}

// A sink that runs out of memory on its second write, as a growing buffer
// would.
class ExhaustedSink : public ByteSink {
 public:
  Status write(std::span<const std::uint8_t>) override {
    if (++calls > 1) throw std::bad_alloc();
    return {};
  }
  std::atomic<int> calls = 0;
};

TEST(GzipWriter, AnExceptionOnItsThreadsFailsTheStreamNotTheProcess) {
  const std::vector<std::uint8_t> data = sampleData(40 * kBlock);
  ExhaustedSink sink;
  GzipWriter gz(sink, 4, GzipLayout::kBlocks);
  Status status;
  for (std::size_t at = 0; at < data.size() && status; at += kBlock) {
    status = gz.write(std::span(data).subspan(at, kBlock));
  }
  if (status) status = gz.finish();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kErrOutOfMemory)) << status.error().text();
  const Status again = gz.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), status.error().text());
  EXPECT_EQ(sink.calls.load(), 2);
}

}  // namespace
}  // namespace kelvane::backup
