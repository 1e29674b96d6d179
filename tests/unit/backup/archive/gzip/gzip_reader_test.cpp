#include "backup/archive/gzip/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "support/io/memory_source.h"
#include "support/tar_fixture.h"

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

Result<std::string> inflateAll(std::string_view compressed, InflateBackend backend, std::size_t step = SIZE_MAX,
                               std::size_t readSize = 65536) {
  MemorySource source(compressed, step);
  Result<std::unique_ptr<GzipReader>> reader = GzipReader::start(source, backend);
  if (!reader) return fail(reader.error());
  std::string out;
  std::vector<std::uint8_t> chunk(readSize);
  for (;;) {
    const Result<std::size_t> got = (*reader)->read(chunk);
    if (!got) return fail(got.error());
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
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
      {"wrong magic", with(good, 1, 'x'), "archive is not gzip: incorrect header check"},
      {"not deflate", with(good, 2, 7), "archive is not gzip: unknown compression method"},
      {"reserved flag", with(good, 3, static_cast<char>(0x20)), "archive is not gzip: unknown header flags set"},
      {"header crc", badHeaderCrc, "archive is not gzip: header crc mismatch"},
      {"cut in the data", good.substr(0, good.size() / 2), "unexpected end of compressed data"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected end of compressed data"},
      {"data check", badData, "incorrect data check"},
      {"reserved block type", badBlock, "invalid block type"},
      {"second member not gzip", good + "junk after", "incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::string> out = inflateAll(c.bytes, GetParam());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), c.message);
  }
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
