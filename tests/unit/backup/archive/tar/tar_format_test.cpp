#include "backup/archive/tar/tar_format.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::backup::tar {
namespace {

using namespace std::chrono;

// Field readers work on the encoded bytes, independently of the codec.
std::string field(std::string_view block, std::size_t offset, std::size_t length) {
  return std::string(block.substr(offset, length));
}
std::string cString(std::string_view block, std::size_t offset, std::size_t length) {
  const std::string raw = field(block, offset, length);
  return raw.substr(0, raw.find('\0'));
}
std::string collectionPath(std::size_t nameLength) { return "collections/" + std::string(nameLength, 'n') + ".bson"; }

std::uint64_t byteSum(std::string_view block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  return sum;
}

std::string encode(std::string_view path, std::uint64_t size = 0, std::int64_t mtime = 0) {
  const Result<std::string> blocks = encodeMemberHeader(path, size, mtime);
  EXPECT_TRUE(blocks.has_value()) << (blocks ? "" : blocks.error().text());
  return blocks.value_or("");
}

TEST(TarHeader, UstarFieldsOfARegularMember) {
  const std::string block = encode("collections/keys.bson", 1234, 1740801906);
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(cString(block, 0, 100), "collections/keys.bson");
  EXPECT_EQ(field(block, 100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(field(block, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(block, 116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(block, 124, 12), std::string("00000002322\0", 12));
  EXPECT_EQ(field(block, 136, 12), std::string("14760503562\0", 12));
  EXPECT_EQ(block[156], '0');
  EXPECT_EQ(field(block, 157, 100), std::string(100, '\0'));
  EXPECT_EQ(field(block, 257, 8), std::string("ustar\0"
                                              "00",
                                              8));
  EXPECT_EQ(field(block, 265, 64), std::string(64, '\0'));
  EXPECT_EQ(field(block, 329, 16), std::string("0000000\0"
                                               "0000000\0",
                                               16));
  EXPECT_EQ(field(block, 345, 167), std::string(167, '\0'));
  char checksum[9];
  (void)std::snprintf(checksum, sizeof checksum, "%06llo", static_cast<unsigned long long>(byteSum(block)));
  EXPECT_EQ(field(block, 148, 8), std::string(checksum) + std::string("\0 ", 2));
}

TEST(TarHeader, PathPlacementByLength) {
  struct Case {
    std::size_t nameLength;
    std::string name, prefix;
  };
  const Case cases[] = {
      {83, std::string(83, 'n') + ".bson", ""},  // exactly 100 bytes: no terminator
      {84, std::string(84, 'n') + ".bson", "collections"},
      {95, std::string(95, 'n') + ".bson", "collections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameLength);
    const std::string path = collectionPath(c.nameLength);
    const std::string block = encode(path);
    ASSERT_EQ(block.size(), 512u);
    if (c.prefix.empty()) {
      EXPECT_EQ(field(block, 0, 100), path);
    } else {
      EXPECT_EQ(cString(block, 0, 100), c.name);
    }
    EXPECT_EQ(cString(block, 345, 155), c.prefix);
  }
}

TEST(TarHeader, PaxPathForUnsplittableAndNonAsciiPaths) {
  struct Case {
    std::string path, entryName, ustarName;
  };
  const std::string long96 = collectionPath(96);
  const Case cases[] = {
      {"collections/caf\xc3\xa9.bson", "collections/PaxHeaders.0/caf.bson", "collections/caf.bson"},
      {long96, ("collections/PaxHeaders.0/" + std::string(96, 'n')).substr(0, 100), long96.substr(0, 100)},
      {"indexes/\xe6\x97\xa5\xe6\x9c\xac.json", "indexes/PaxHeaders.0/.json", "indexes/.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string blocks = encode(c.path, 7);
    ASSERT_EQ(blocks.size(), 3 * 512u);
    const std::string_view pax(blocks.data(), 512);
    EXPECT_EQ(cString(pax, 0, 100), c.entryName);
    EXPECT_EQ(pax[156], 'x');
    EXPECT_EQ(field(pax, 100, 24), std::string("0000000\0"
                                               "0000000\0"
                                               "0000000\0",
                                               24));
    EXPECT_EQ(field(pax, 136, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(field(pax, 257, 8), std::string("ustar\0"
                                              "00",
                                              8));
    EXPECT_EQ(field(pax, 329, 16), std::string(16, '\0'));

    const std::string body = " path=" + c.path + "\n";
    std::string record = std::to_string(body.size() + 2) + body;
    if (record.size() != body.size() + 2) record = std::to_string(body.size() + 3) + body;
    EXPECT_EQ(std::stoul(field(pax, 124, 11), nullptr, 8), record.size());
    EXPECT_EQ(blocks.substr(512, record.size()), record);
    EXPECT_EQ(blocks.substr(512 + record.size(), 512 - record.size()), std::string(512 - record.size(), '\0'));

    const std::string_view member(blocks.data() + 1024, 512);
    EXPECT_EQ(cString(member, 0, 100), c.ustarName);
    EXPECT_EQ(cString(member, 345, 155), "");
    EXPECT_EQ(member[156], '0');
    EXPECT_EQ(field(member, 124, 12), std::string("00000000007\0", 12));
  }
}

TEST(TarHeader, RecordLengthCountsItsOwnDigits) {
  // " path=" + 86 bytes + "\n" is 93 bytes; with two digits the record is 95,
  // and a body of 98 bytes needs three digits to reach 101.
  for (std::size_t nameLength : {61u, 66u, 120u}) {
    const std::string path = "collections/" + std::string(nameLength, 'x') + "\xc3\xa9";
    const std::string blocks = encode(path);
    const std::string records = blocks.substr(512, std::stoul(blocks.substr(124, 11), nullptr, 8));
    EXPECT_EQ(std::stoul(records.substr(0, records.find(' '))), records.size()) << records;
  }
}

TEST(TarHeader, SizeRecordFromEightGibibytes) {
  EXPECT_EQ(encode("manifest.json", kMaxUstarSize).size(), 512u);
  EXPECT_EQ(encode("manifest.json", kMaxUstarSize).substr(124, 12), std::string("77777777777\0", 12));

  const std::string big = encode("collections/keys.bson", 8589934592ULL);
  ASSERT_EQ(big.size(), 3 * 512u);
  EXPECT_EQ(cString(big, 0, 100), "collections/PaxHeaders.0/keys.bson");
  EXPECT_EQ(cString(big, 512, 512), "19 size=8589934592\n");
  EXPECT_EQ(cString(big, 1024, 100), "collections/keys.bson");
  EXPECT_EQ(big.substr(1024 + 124, 12), std::string("00000000000\0", 12));

  const std::string both = encode("collections/caf\xc3\xa9.bson", 10000000000ULL);
  EXPECT_EQ(cString(both, 512, 512), "31 path=collections/caf\xc3\xa9.bson\n20 size=10000000000\n");
}

TEST(TarHeader, MtimeThatDoesNotFitIsRefused) {
  EXPECT_FALSE(encodeMemberHeader("manifest.json", 0, -1).has_value());
  EXPECT_FALSE(encodeMemberHeader("manifest.json", 0, 1LL << 33).has_value());
  EXPECT_TRUE(encodeMemberHeader("manifest.json", 0, (1LL << 33) - 1).has_value());
}

TEST(TarHeader, ModificationTimeRoundsHalvesUp) {
  const system_clock::time_point base{seconds(1740801906)};
  EXPECT_EQ(nearestSecond(base), 1740801906);
  EXPECT_EQ(nearestSecond(base + nanoseconds(499999999)), 1740801906);
  EXPECT_EQ(nearestSecond(base + milliseconds(500)), 1740801907);
  EXPECT_EQ(nearestSecond(base + nanoseconds(999999999)), 1740801907);
}

Block blockOf(std::string_view bytes) {
  Block block{};
  std::copy(bytes.begin(), bytes.begin() + 512, block.begin());
  return block;
}

TEST(TarHeader, DecodeReadsBackWhatTheWriterEncodes) {
  for (const std::string& path : {std::string("manifest.json"), collectionPath(90)}) {
    const Result<HeaderBlock> header = decodeHeaderBlock(blockOf(encode(path, 513)));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->name, path);
    EXPECT_EQ(header->size, 513);
    EXPECT_EQ(header->typeflag, '0');
  }
}

TEST(TarHeader, DecodeRefusesDamage) {
  std::string block = encode("manifest.json", 1);
  block[0] = 'M';
  EXPECT_EQ(decodeHeaderBlock(blockOf(block)).error().text(), "invalid tar header: checksum mismatch");
}

TEST(TarHeader, DecodeReadsGnuBase256Size) {
  Block block = blockOf(encode("big.bin", 0));
  block[124] = 0x80;
  for (int i = 1; i < 12; ++i) block[124 + i] = 0;
  block[124 + 7] = 0x02;  // 2 << 32
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  (void)std::snprintf(reinterpret_cast<char*>(block.data() + 148), 8, "%06llo", static_cast<unsigned long long>(sum));
  const Result<HeaderBlock> header = decodeHeaderBlock(block);
  ASSERT_TRUE(header.has_value()) << header.error().text();
  EXPECT_EQ(header->size, 2LL << 32);
}

TEST(TarHeader, PaxRecords) {
  PaxOverrides overrides;
  ASSERT_TRUE(
      parsePaxRecords("19 path=first/name\n18 path=later/one\n11 size=42\n27 mtime=1740801906.123456\n", overrides));
  EXPECT_EQ(overrides.path, "later/one");
  EXPECT_EQ(overrides.size, 42);

  for (const std::string_view bad :
       {std::string_view("11 path=abc"), std::string_view("9 path=abc\n"), std::string_view("x path=a\n"),
        std::string_view("10 pathabc\n"), std::string_view("11 size=-1\n"), std::string_view("12 size=1e3\n"),
        std::string_view("11 path=a\0\n", 11), std::string_view("0 \n")}) {
    PaxOverrides ignored;
    EXPECT_FALSE(parsePaxRecords(bad, ignored).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kelvane::backup::tar
