#include "backup/archive/gzip/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <string>

#include "backup/archive/gzip/gzip_writer.h"
#include "support/io/memory_source.h"
#include "support/tar_fixture.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::gzip;

// A gzip member with every optional header field, written by zlib.
std::string gzipWithHeaderFields(std::string_view data) {
  std::string extra("ab\x02\x00xy", 6);
  gz_header header{};
  header.extra = reinterpret_cast<Bytef*>(extra.data());
  header.extra_len = static_cast<uInt>(extra.size());
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>("archive.tar"));
  header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
  header.hcrc = 1;
  return gzip(data, &header);
}

// Data that compresses somewhat, in blocks of every kind zlib writes.
std::string sampleData(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    data[i] = i % 3000 < 1000 ? static_cast<char>('a' + i % 7) : static_cast<char>(x >> 24);
  }
  return data;
}

// What a reader handed on, and the text of the failure that ended it (empty
// at the end of the stream).
struct Delivered {
  std::string bytes;
  std::string failure;
};

Delivered inflateUntilFailure(std::string_view compressed, InflateBackend backend, unsigned threads = 1,
                              std::size_t step = SIZE_MAX, std::size_t readSize = 65536) {
  MemorySource source(compressed, step);
  Result<std::unique_ptr<GzipReader>> reader = GzipReader::start(source, backend, threads);
  if (!reader) return {.bytes = {}, .failure = reader.error().text()};
  Delivered delivered;
  std::vector<std::uint8_t> chunk(readSize);
  for (;;) {
    const Result<std::size_t> got = (*reader)->read(chunk);
    if (!got) {
      delivered.failure = got.error().text();
      return delivered;
    }
    if (*got == 0) return delivered;
    delivered.bytes.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

Result<std::string> inflateAll(std::string_view compressed, InflateBackend backend, std::size_t step = SIZE_MAX,
                               std::size_t readSize = 65536, unsigned threads = 1) {
  Delivered delivered = inflateUntilFailure(compressed, backend, threads, step, readSize);
  if (!delivered.failure.empty()) return fail(delivered.failure);
  return std::move(delivered.bytes);
}

class GzipReaderTest : public ::testing::TestWithParam<InflateBackend> {};

TEST_P(GzipReaderTest, InflatesWhateverTheInputIsCutInto) {
  const std::string data = sampleData(700000);
  const std::string compressed = gzip(data);
  EXPECT_EQ(inflateAll(compressed, GetParam()).value(), data);
  const std::string small = data.substr(0, 40000);
  EXPECT_EQ(inflateAll(gzip(small), GetParam(), 1, 7).value(), small) << "a byte at a time";
  EXPECT_EQ(inflateAll(compressed, GetParam(), 4093, 513).value(), data);
}

TEST_P(GzipReaderTest, ReadsMembersBackToBackAndEveryHeaderField) {
  const std::string data = sampleData(50000);
  const std::string joined = gzip(data.substr(0, 10)) + gzip("") + gzipWithHeaderFields(data.substr(10));
  EXPECT_EQ(inflateAll(joined, GetParam()).value(), data);
  EXPECT_EQ(inflateAll(joined, GetParam(), 3).value(), data);
}

TEST_P(GzipReaderTest, FinishMemberChecksTheTrailerAndLooksNoFurther) {
  const std::string data = sampleData(10000);
  std::string compressed = gzip(data) + "not gzip at all";
  MemorySource source(compressed);
  Result<std::unique_ptr<GzipReader>> reader = GzipReader::start(source, GetParam());
  ASSERT_TRUE(reader.has_value());
  std::vector<std::uint8_t> some(100);
  ASSERT_TRUE((*reader)->read(some).has_value());
  EXPECT_TRUE((*reader)->finishMember());

  compressed = gzip(data);
  compressed[compressed.size() - 2] ^= 1;  // the length
  MemorySource damaged(compressed);
  reader = GzipReader::start(damaged, GetParam());
  ASSERT_TRUE(reader.has_value());
  const Status finished = (*reader)->finishMember();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().text() == "incorrect length check" || finished.error().text() == "incorrect data check")
      << finished.error().text();
}

// The header is the reader's own, so both libraries refuse it alike; the
// texts are those zlib gives.
TEST_P(GzipReaderTest, RefusesDamage) {
  const std::string data = sampleData(20000);
  const std::string good = gzip(data);
  const std::string fields = gzipWithHeaderFields(data);
  const auto with = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  std::string badHeaderCrc = fields;
  badHeaderCrc[10 + 2 + 6 + 12 + 10] ^= 1;  // after the fixed part, the extra field, the name and the comment
  std::string badData = good;
  badData[good.size() - 8] ^= 1;
  std::string badBlock = good;
  badBlock[10] = static_cast<char>(0x07);  // a final block of the reserved type

  struct Case {
    std::string what, bytes, message;
  };
  const Case cases[] = {
      {"nothing", "", "archive is not gzip: the file is empty"},
      {"one byte", "\x1f", "archive is not gzip: unexpected end of file in the gzip header"},
      {"cut in an optional field", fields.substr(0, 20),
       "archive is not gzip: unexpected end of file in the gzip header"},
      {"wrong magic", with(good, 1, 'x'), "archive is not gzip: it does not begin with gzip's signature (1f 8b)"},
      {"not deflate", with(good, 2, 7),
       "archive is not gzip: its gzip header names a compression method other than deflate"},
      {"reserved flag", with(good, 3, static_cast<char>(0x20)),
       "archive is not gzip: its gzip header sets flags that gzip reserves"},
      {"header crc", badHeaderCrc, "archive is not gzip: header crc mismatch"},
      {"cut in the data", good.substr(0, good.size() / 2), "unexpected end of compressed data"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected end of compressed data"},
      {"data check", badData, "incorrect data check"},
      {"reserved block type", badBlock, "invalid block type"},
      {"second member not gzip", good + "junk after", "a gzip member does not begin with gzip's signature (1f 8b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::string> out = inflateAll(c.bytes, GetParam());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), c.message);
  }
}

// The block layout as the writer writes it, a member per kBlockSize.
std::string inBlocks(std::string_view data) {
  testing::MemorySink sink;
  GzipWriter writer(sink, 2, GzipLayout::kBlocks);
  EXPECT_TRUE(writer.write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
  EXPECT_TRUE(writer.finish());
  return {sink.data.begin(), sink.data.end()};
}

std::uint32_t readLittleEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

// Where each member starts, by the size fields.
std::vector<std::size_t> memberStarts(std::string_view blocks) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < blocks.size(); at += readLittleEndian32(blocks, at + 16)) starts.push_back(at);
  return starts;
}

constexpr std::size_t kBlock = GzipWriter::kBlockSize;

TEST_P(GzipReaderTest, InflatesBlocksSideBySideInTheirOrder) {
  const std::string data = sampleData(3 * kBlock + 4321);
  const std::string blocks = inBlocks(data);
  ASSERT_EQ(memberStarts(blocks).size(), 4u);
  for (const unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    EXPECT_TRUE(inflateAll(blocks, GetParam(), SIZE_MAX, 65536, threads).value() == data);
    EXPECT_TRUE(inflateAll(blocks, GetParam(), 4093, 513, threads).value() == data) << "in odd pieces";
    // A member without the field after the blocks is read as one stream.
    const std::string tail = data.substr(0, 70000);
    EXPECT_TRUE(inflateAll(blocks + gzipWithHeaderFields(tail) + inBlocks(tail), GetParam(), SIZE_MAX, 65536, threads)
                    .value() == data + tail + tail);
    EXPECT_TRUE(inflateAll(inBlocks(""), GetParam(), SIZE_MAX, 65536, threads).value().empty());
  }
}

// Each fault is met in its turn, after every byte before the damaged member
// has been handed on, with the text the single stream's reader gives where
// it sees the same fault.
TEST_P(GzipReaderTest, RefusesDamagedBlocksInTheirTurn) {
  const std::string data = sampleData(3 * kBlock + 4321);
  const std::string good = inBlocks(data);
  const std::vector<std::size_t> starts = memberStarts(good);
  const std::size_t second = starts[1], third = starts[2];
  const auto changed = [&](std::size_t at, int by) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] + by);
    return bytes;
  };
  const std::uint32_t declared = readLittleEndian32(good, second + 16);
  const auto sized = [&](std::uint32_t size) {
    std::string bytes = good;
    for (std::size_t i = 0; i < 4; ++i) bytes[second + 16 + i] = static_cast<char>(size >> (8 * i));
    return bytes;
  };
  const std::string swapped = good.substr(0, second) + good.substr(third, starts[3] - third) +
                              good.substr(second, third - second) + good.substr(starts[3]);

  struct Case {
    std::string what, bytes, message;
    bool secondsDataFirst = false;  // the damage shows only after the member's data
  };
  const Case cases[] = {
      {"size field short", sized(declared - 1),
       fmt::format("gzip member at byte {} runs past the {} bytes its header gives", second, declared - 1)},
      {"size field long", sized(declared + 1),
       fmt::format("gzip member at byte {} ends before the {} bytes its header gives", second, declared + 1), true},
      {"size field within its own header", sized(20),
       fmt::format("gzip member at byte {} runs past the 20 bytes its header gives", second)},
      // Refused before the member's memory is taken: 64 MiB of output at
      // most, as badly compressed as DEFLATE allows, and the header and trailer.
      {"size field past any member", sized(0xFFFFFFF0),
       fmt::format("gzip member at byte {} gives a length of 4294967280 bytes, past the 67129395 bytes any "
                   "member may take",
                   second)},
      {"cut short", good.substr(0, second + 1000), "unexpected end of compressed data"},
      {"cut in the trailer", good.substr(0, third - 3), "unexpected end of compressed data", true},
      {"CRC wrong", changed(third - 8, 1), "incorrect data check", true},
      {"members reordered", swapped,
       fmt::format("gzip member at byte {} holds the data from byte {} on, where byte {} is due", second, 2 * kBlock,
                   kBlock)},
  };
  // On one thread the members are inflated back to back as one stream, and
  // each is checked against its field all the same.
  for (const unsigned threads : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.what, threads));
      Delivered delivered = inflateUntilFailure(c.bytes, GetParam(), threads);
      ASSERT_FALSE(delivered.failure.empty()) << "read to the end";
      EXPECT_EQ(delivered.failure, c.message);
      EXPECT_GE(delivered.bytes.size(), kBlock);
      if (c.secondsDataFirst) {
        EXPECT_GT(delivered.bytes.size(), kBlock + kBlock / 2);
      }
      EXPECT_TRUE(std::string_view(data).starts_with(delivered.bytes)) << "nothing but the data, in order";
    }
  }
}

// Wherever a reader is, a reader started at the member it names goes on
// with the same bytes, after inflating no more than that member's data: in
// blocks at either thread count, and across members of other writers.
TEST_P(GzipReaderTest, NamesTheMemberToStartAgainAt) {
  const std::string data = sampleData(3 * kBlock + 4321);
  const std::string tail = data.substr(0, 70000);
  const struct {
    std::string what, compressed, data;
    std::size_t largestMember;
  } cases[] = {
      {"blocks", inBlocks(data), data, kBlock},
      {"blocks, then members of another writer", inBlocks(data) + gzipWithHeaderFields(tail) + gzip("") + gzip(tail),
       data + tail + tail, kBlock},
      {"one stream", gzip(data), data, data.size()},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.what, threads));
      MemorySource source(c.compressed);
      Result<std::unique_ptr<GzipReader>> reader = GzipReader::start(source, GetParam(), threads);
      ASSERT_TRUE(reader.has_value()) << reader.error().text();
      EXPECT_EQ((*reader)->memberStart(), (GzipReader::MemberStart{.at = 0, .offset = 0}));
      std::vector<std::uint8_t> chunk(300007);
      for (std::size_t produced = 0; produced < c.data.size();) {
        const Result<std::size_t> got = (*reader)->read(chunk);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        ASSERT_GT(*got, 0u);
        produced += *got;
        if (produced == c.data.size()) break;  // nothing is left to start at
        const GzipReader::MemberStart start = (*reader)->memberStart();
        ASSERT_LE(start.offset, produced);
        EXPECT_LE(produced - start.offset, c.largestMember);

        MemorySource rest(std::string_view(c.compressed).substr(start.at));
        Result<std::unique_ptr<GzipReader>> again = GzipReader::start(rest, GetParam(), threads, start.offset);
        ASSERT_TRUE(again.has_value()) << again.error().text();
        std::string skipped(produced - start.offset, '\0');
        std::string next(std::min<std::size_t>(c.data.size() - produced, 65536), '\0');
        for (std::string* part : {&skipped, &next}) {
          for (std::size_t filled = 0; filled < part->size();) {
            const Result<std::size_t> more = (*again)->read(
                std::span(reinterpret_cast<std::uint8_t*>(part->data()) + filled, part->size() - filled));
            ASSERT_TRUE(more.has_value()) << more.error().text();
            ASSERT_GT(*more, 0u) << "ended early";
            filled += *more;
          }
        }
        EXPECT_TRUE(next == c.data.substr(produced, next.size())) << "at byte " << produced;
      }
    }
  }
}

// A skip lands where it was asked to, after reading any part of the stream,
// at either thread count and past the stream's end. In blocks on several
// threads, members that end before the byte ahead of the offset are dropped
// uninflated (a fault there goes unnoticed, as the caller has another
// reader check up to that byte); the member that holds it, and every later
// one, is inflated and checked.
TEST_P(GzipReaderTest, SkipsToAnOffsetDroppingMembersBeforeItUninflated) {
  const std::string data = sampleData(5 * kBlock + 4321);
  const std::string good = inBlocks(data);
  const std::vector<std::size_t> starts = memberStarts(good);
  ASSERT_EQ(starts.size(), 6u);
  const auto crcWrong = [&](std::size_t member) {
    std::string bytes = good;
    bytes[starts[member + 1] - 8] ^= 1;
    return bytes;
  };
  const struct {
    std::string what, compressed;
    std::size_t damaged;  // the block whose member is damaged; npos for none
  } files[] = {
      {"unchanged", good, std::string::npos},
      {"second member's CRC wrong", crcWrong(1), 1},
      {"fourth member's CRC wrong", crcWrong(3), 3},
  };
  const std::size_t targets[] = {1, kBlock - 1, 2 * kBlock, 4 * kBlock, 4 * kBlock + 1, data.size()};
  for (const auto& file : files) {
    for (const unsigned threads : {1u, 4u}) {
      for (const std::size_t readFirst : {std::size_t{0}, std::size_t{1000}}) {
        for (const std::size_t target : targets) {
          if (target < readFirst) continue;
          SCOPED_TRACE(
              fmt::format("{}, {} threads, {} bytes read first, skip to {}", file.what, threads, readFirst, target));
          MemorySource source(file.compressed);
          Result<std::unique_ptr<GzipReader>> reader = GzipReader::start(source, GetParam(), threads);
          ASSERT_TRUE(reader.has_value()) << reader.error().text();
          std::vector<std::uint8_t> first(readFirst);
          for (std::size_t filled = 0; filled < first.size();) {
            const Result<std::size_t> got = (*reader)->read(std::span(first).subspan(filled));
            ASSERT_TRUE(got.has_value() && *got > 0);
            filled += *got;
          }
          // The member that holds the byte before the target is always
          // checked; one that ends before it is dropped by a fresh reader
          // in blocks, which has only the first member in flight. Members
          // already read ahead may be checked or not.
          const bool damaged = file.damaged != std::string::npos;
          const bool endsBefore = damaged && (file.damaged + 1) * kBlock < target;
          const bool mustNotice = damaged && (!endsBefore || threads == 1);
          const bool mustDrop = endsBefore && threads > 1 && readFirst == 0;
          Result<std::uint64_t> reached = (*reader)->skipTo(target);
          std::string rest;
          while (reached) {
            std::vector<std::uint8_t> chunk(65536);
            const Result<std::size_t> got = (*reader)->read(chunk);
            if (!got) {
              reached = fail(got.error());
              break;
            }
            if (*got == 0) break;
            rest.append(reinterpret_cast<const char*>(chunk.data()), *got);
          }
          if (mustNotice) {
            ASSERT_FALSE(reached.has_value()) << "read to the end";
            EXPECT_EQ(reached.error().text(), "incorrect data check");
            continue;
          }
          if (mustDrop || !damaged) {
            ASSERT_TRUE(reached.has_value()) << reached.error().text();
          }
          if (reached) {
            EXPECT_TRUE(rest == data.substr(target)) << "goes on from the target";
          }
        }
      }
    }
  }
  MemorySource source(good);
  Result<std::unique_ptr<GzipReader>> reader = GzipReader::start(source, GetParam(), 4);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ((*reader)->skipTo(data.size() + 100).value(), data.size()) << "the stream ends first";
}

TEST_P(GzipReaderTest, PassesTheSourcesOwnFailureOn) {
  class Failing : public ByteSource {
   public:
    Result<std::size_t> read(std::span<std::uint8_t>) override { return fail("read x: Input/output error"); }
  } failing;
  EXPECT_EQ(GzipReader::start(failing, GetParam()).error().text(), "read x: Input/output error");
}

INSTANTIATE_TEST_SUITE_P(Backends, GzipReaderTest, ::testing::Values(InflateBackend::kZlib, InflateBackend::kIsal),
                         [](const auto& param) { return param.param == InflateBackend::kZlib ? "zlib" : "isal"; });

}  // namespace
}  // namespace kelvane::backup
