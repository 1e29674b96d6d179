/*
 * Runs TarReader over archives built in memory and compares what comes out with what was put in.
 * The helper drives the reader in its normal order: next gives an entry, read is repeated until it
 * returns 0, and an empty optional from next marks the end. The first two tests use it for names
 * and for endings and errors. The last one steps a reader by hand, leaves data unread, and starts
 * a fresh reader at the positions it reports.
 */
#include "backup/archive/tar/tar_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/io/memory_source.h"
#include "support/tar_fixture.h"

namespace kelvane::backup {
namespace {

using testing::kTarEnd;
using testing::tarEntry;
using testing::tarHeader;
using testing::tarPadded;
using testing::tarPaxEntry;

struct Seen {
  std::string name;
  bool regular;
  std::string data;
  bool operator==(const Seen&) const = default;
};

// Every entry with the data read through the reader, or the first error.
Result<std::vector<Seen>> walk(std::string_view tar, std::size_t step = SIZE_MAX) {
  MemorySource source(tar, step);
  TarReader reader(source);
  std::vector<Seen> seen;
  for (;;) {
    const Result<std::optional<TarEntry>> entry = reader.next();
    if (!entry) return fail(entry.error());
    if (!*entry) return seen;
    std::string data;
    // Smaller than a 512-byte tar block, so entries longer than 100 bytes need several reads and
    // the reader has to keep its place between them.
    std::vector<std::uint8_t> chunk(100);
    for (;;) {
      const Result<std::size_t> got = reader.read(chunk);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      data.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
    // EXPECT rather than ASSERT, because ASSERT returns void and would not compile in a function
    // that returns a value.
    EXPECT_EQ(data.size(), (*entry)->size) << (*entry)->name;
    seen.push_back({(*entry)->name, (*entry)->regular, data});
  }
}

TEST(TarReader, FoldsLongNamesIntoTheEntryTheyDescribe) {
  const std::string gnuName(300, 'g');
  // Both long names exceed the 100-byte name field of a tar header. The GNU one travels as the
  // data of an 'L' record, 300 bytes plus a NUL, and replaces the name "short" in the header after
  // it.
  const std::string tar = tarEntry("plain", "one") + tarPaxEntry("pax/" + std::string(200, 'p'), "two") +
                          tarHeader("././@LongLink", gnuName.size() + 1, 'L') + tarPadded(gnuName + '\0') +
                          tarEntry("short", "three") + tarHeader("link", 0, '2', "plain") + kTarEnd;
  const std::vector<Seen> expected{{"plain", true, "one"},
                                   {"pax/" + std::string(200, 'p'), true, "two"},
                                   {gnuName, true, "three"},
                                   {"link", false, ""}};
  EXPECT_EQ(walk(tar).value(), expected);
  EXPECT_EQ(walk(tar, 1).value(), expected) << "a byte at a time";
}

TEST(TarReader, EndsThreeWaysAndRefusesTheRest) {
  const std::string body = tarEntry("a", std::string(600, 'a'));
  // The full end marker, the marker less its first 512 bytes, and no marker at all: each ends the
  // archive cleanly after one entry.
  for (const std::string& tar : {body + kTarEnd, body + kTarEnd.substr(512), body}) {
    EXPECT_EQ(walk(tar).value().size(), 1u);
  }
  // 700 bytes hold the 512-byte header and only 188 of the 600 data bytes.
  EXPECT_EQ(walk(body.substr(0, 700)).error().text(), "unexpected end of the tar stream");
  EXPECT_EQ(walk(body + std::string(512, '\0') + body).error().text(),
            "invalid tar header: a zero block followed by data");
  std::string damaged = body;
  // Turns the name's 'a' (0x61) into 0x60, so the header bytes add up to one less than the stored
  // checksum.
  damaged[0] ^= 1;
  EXPECT_EQ(walk(damaged).error().text(), "invalid tar header: checksum mismatch");
}

// Where each entry begins, as the reader gives it with the data before left
// read, half read or unread: a reader started there reads the rest alike.
TEST(TarReader, AReaderStartedWhereAnEntryBeginsReadsTheRestAlike) {
  const std::string gnuName(300, 'g');
  const std::string tar = tarEntry("plain", std::string(700, 'p')) + tarPaxEntry(std::string(200, 'x'), "two") +
                          tarHeader("././@LongLink", gnuName.size() + 1, 'L') + tarPadded(gnuName + '\0') +
                          tarEntry("short", "three") + tarHeader("link", 0, '2', "plain") +
                          tarEntry("last", std::string(1000, 'l')) + kTarEnd;
  const std::vector<Seen> all = walk(tar).value();
  for (const std::size_t dataRead : {std::size_t{0}, std::size_t{100}, SIZE_MAX}) {
    SCOPED_TRACE(dataRead);
    MemorySource source(tar);
    TarReader reader(source);
    for (std::size_t index = 0; index < all.size(); ++index) {
      ASSERT_TRUE(reader.skipToNext());
      const std::uint64_t begins = reader.position();
      ASSERT_EQ(begins % 512, 0u);
      // For an entry with a long name, the position has to be that of the record carrying the
      // name. Starting at the entry's own header would yield the short name and fail the
      // comparison.
      const Result<std::vector<Seen>> rest = walk(std::string_view(tar).substr(begins));
      ASSERT_TRUE(rest.has_value()) << rest.error().text();
      EXPECT_EQ(*rest, std::vector<Seen>(all.begin() + static_cast<std::ptrdiff_t>(index), all.end()));
      ASSERT_TRUE(reader.next().value().has_value());
      // The cap keeps SIZE_MAX from becoming an allocation; 4096 still exceeds the largest entry,
      // 1000 bytes.
      std::vector<std::uint8_t> some(std::min<std::size_t>(dataRead, 4096));
      if (!some.empty()) {
        ASSERT_TRUE(reader.read(some).has_value());
      }
    }
    // Skipping past the last entry stops in front of the end marker without consuming it, and next
    // then reports the end.
    ASSERT_TRUE(reader.skipToNext());
    EXPECT_EQ(reader.position(), tar.size() - kTarEnd.size());
    EXPECT_EQ(reader.next().value(), std::nullopt);
  }
}

}  // namespace
}  // namespace kelvane::backup
