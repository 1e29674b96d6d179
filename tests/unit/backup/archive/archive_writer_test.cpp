/*
 * Checks the archives that ArchiveWriter produces by writing into in-memory sinks, decompressing
 * the result and walking the tar stream inside it. Helpers feed collections in through a
 * SpillingBuffer, and each returned CollectionEntry goes into the manifest that close writes as
 * the last member. One group of tests pins the exact layout and compares a spilled collection with
 * one held in memory. The other uses sinks that refuse writes, to show which member an error names
 * and that a failed sink is not written to again.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "backup/archive/spilling_buffer.h"
#include "backup/archive_writer.h"
#include "support/hash/sha256.h"
#include "support/tar_fixture.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::gunzip;
using testing::MemorySink;

// Text ends at the first zero byte. A field filled to its last byte has none, so find gives npos
// and substr returns the whole field.
std::string cString(std::string_view block, std::size_t offset, std::size_t length) {
  const std::string raw(block.substr(offset, length));
  return raw.substr(0, raw.find('\0'));
}

struct Member {
  std::string path;
  std::string data;
  std::int64_t mtime;
};

// Walks a tar stream of plain USTAR members as this writer lays them out,
// failing the test on anything else; `end` is where the two zero blocks start.
std::vector<Member> members(const std::string& tar, std::size_t* end) {
  std::vector<Member> out;
  std::size_t at = 0;
  // A single zero block ends the walk. Callers that care about the full ending compare the
  // stream's size with `end` + 1024 themselves.
  while (at + 512 <= tar.size() && tar.substr(at, 512) != std::string(512, '\0')) {
    const std::string_view block(tar.data() + at, 512);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(block[156], '0');
    // Numeric header fields are octal text, hence base 8 here and for the time below.
    const std::size_t size = std::stoull(cString(block, 124, 12), nullptr, 8);
    const std::string prefix = cString(block, 345, 155);
    const std::string name = cString(block, 0, 100);
    at += 512;
    out.push_back({prefix.empty() ? name : prefix + "/" + name, tar.substr(at, size),
                   std::stoll(cString(block, 136, 12), nullptr, 8)});
    // Rounds up to whole blocks: 15 bytes take 512, 1024 stay 1024, and 0 stay 0, so an empty
    // member's header is followed directly by the next one.
    const std::size_t padded = (size + 511) / 512 * 512;
    EXPECT_EQ(tar.substr(at + size, padded - size), std::string(padded - size, '\0'));
    at += padded;
  }
  *end = at;
  return out;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Writes `documents`, held in memory, as the collection's member.
Result<CollectionEntry> writeHeld(ArchiveWriter& writer, std::string_view name,
                                  std::initializer_list<std::string_view> documents) {
  DocumentBuffer buffer;
  for (std::string_view d : documents) buffer.append(bytesOf(d));
  // Built from a DocumentBuffer alone, without a directory or limit, so the documents stay in
  // memory.
  SpillingBuffer held(std::move(buffer));
  return writer.writeCollection(name, held);
}

Manifest manifestWith(std::vector<CollectionEntry> entries) {
  Manifest manifest;
  manifest.formatVersion = kFormatVersion;
  manifest.collections = std::move(entries);
  manifest.excluded = std::vector<std::string>{};
  return manifest;
}

TEST(ArchiveWriter, LaysOutGzipAndTarExactly) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  EXPECT_TRUE(sink.data.empty()) << "a new writer writes nothing";

  // Taken before the first member and again after close, so the two times bracket each member's
  // timestamp.
  const auto before = std::chrono::system_clock::now();
  const Result<CollectionEntry> keys = writeHeld(writer, "keys", {"first-doc", "second"});
  ASSERT_TRUE(keys.has_value());
  // Two documents of 9 and 6 bytes make 15. The digest covers their bytes joined with no
  // separator, just as they lie in the member.
  EXPECT_EQ(*keys, (CollectionEntry{"keys", 2, 15, sha256Hex(bytesOf("first-docsecond"))}));
  ASSERT_TRUE(writer.writeIndexes("keys", "[{\"key\": {\"_id\": 1}}]"));
  // Two documents of 512 bytes give 1024, a size that needs no padding; a writer that always
  // padded would add a block here.
  const std::string block(512, 'b');
  const Result<CollectionEntry> exact = writeHeld(writer, "exact", {block, block});
  ASSERT_TRUE(exact.has_value());
  const Result<CollectionEntry> empty = writeHeld(writer, "empty", {});
  ASSERT_TRUE(empty.has_value());
  // The digest of no input is spelled out, so this expectation does not depend on sha256Hex.
  EXPECT_EQ(*empty,
            (CollectionEntry{"empty", 0, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  const Manifest manifest = manifestWith({*keys, *exact, *empty});
  ASSERT_TRUE(writer.close(manifest));
  const auto after = std::chrono::system_clock::now();

  const std::vector<std::uint8_t> header(sink.data.begin(), sink.data.begin() + 10);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}));
  const std::optional<std::string> tar = gunzip(sink.data);
  ASSERT_TRUE(tar.has_value()) << "the gzip stream is complete and its trailer checks";

  std::size_t end = 0;
  const std::vector<Member> written = members(*tar, &end);
  // Must stop the test on a mismatch, since the lines below index up to written[4].
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written[0].path, "collections/keys.bson");
  EXPECT_EQ(written[0].data, "first-docsecond");
  EXPECT_EQ(written[1].path, "indexes/keys.json");
  EXPECT_EQ(written[1].data, "[{\"key\": {\"_id\": 1}}]");
  EXPECT_EQ(written[2].path, "collections/exact.bson");
  EXPECT_EQ(written[2].data, block + block);
  EXPECT_EQ(written[3].path, "collections/empty.bson");
  EXPECT_EQ(written[3].data, "");
  EXPECT_EQ(written[4].path, "manifest.json");
  EXPECT_EQ(written[4].data, marshalManifest(manifest).value());
  for (const Member& m : written) {
    // Header times are whole seconds. With `before` at 10.7 s, a member stamped at 10.8 s may
    // record 10, so the lower bound is rounded down and the upper one up.
    EXPECT_GE(m.mtime, std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count());
    EXPECT_LE(m.mtime, std::chrono::ceil<std::chrono::seconds>(after).time_since_epoch().count());
  }
  // The member of exactly two blocks is followed at once by the next header,
  // and the empty one has no data block at all.
  EXPECT_EQ(tar->substr(4 * 512, 22), "collections/exact.bson");
  // Blocks so far: keys takes 0 and 1, its indexes 2 and 3, exact 4 to 6. The empty member's
  // header is therefore block 7 and the manifest's block 8.
  EXPECT_EQ(tar->substr(7 * 512, 22), "collections/empty.bson");
  // Eleven octal digits and a zero byte. The explicit length 12 keeps that zero byte, which the
  // plain string constructor would drop.
  EXPECT_EQ(tar->substr(7 * 512 + 124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(tar->substr(8 * 512, 13), "manifest.json");
  EXPECT_EQ(tar->size(), end + 1024) << "two zero blocks end the stream, with nothing after";
  EXPECT_EQ(tar->substr(end), std::string(1024, '\0'));
}

TEST(ArchiveWriter, DatabaseWithoutCollectionsHoldsOnlyTheManifest) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  ASSERT_TRUE(writer.close(manifestWith({})));
  const std::optional<std::string> tar = gunzip(sink.data);
  ASSERT_TRUE(tar.has_value());
  std::size_t end = 0;
  const std::vector<Member> written = members(*tar, &end);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].path, "manifest.json");
  EXPECT_EQ(tar->size(), end + 1024);
}

TEST(ArchiveWriter, ASpilledCollectionIsTheSameMemberAsOneHeldInMemory) {
  const testing::TempDir spillDirectory;
  DocumentBuffer inMemory;
  // The limit is 4096 bytes, while the 600 documents below average about 4500 bytes each, so the
  // buffer has to spill early on.
  SpillingBuffer spilled(spillDirectory.path(), 4096);
  // A fixed seed gives the same documents on every run.
  std::mt19937 random(11);
  for (int i = 0; i < 600; ++i) {
    std::string document(1 + random() % 9000, '\0');
    for (char& c : document) c = static_cast<char>('a' + random() % 4);
    inMemory.append(bytesOf(document));
    ASSERT_TRUE(spilled.append(bytesOf(document)));
  }
  ASSERT_TRUE(spilled.spilled());

  MemorySink fromMemory;
  MemorySink fromFile;
  ArchiveWriter first(fromMemory);
  // Also differs from `first` in its thread count. The comparison below is made on decompressed
  // members, so the compressed bytes are free to differ.
  ArchiveWriter second(fromFile, 4);
  SpillingBuffer held(std::move(inMemory));
  ASSERT_FALSE(held.spilled());
  const Result<CollectionEntry> heldEntry = first.writeCollection("big", held);
  const Result<CollectionEntry> spilledEntry = second.writeCollection("big", spilled);
  ASSERT_TRUE(heldEntry && spilledEntry);
  EXPECT_EQ(*spilledEntry, *heldEntry);
  ASSERT_TRUE(first.close(manifestWith({*heldEntry})));
  ASSERT_TRUE(second.close(manifestWith({*spilledEntry})));

  const std::optional<std::string> heldTar = gunzip(fromMemory.data);
  const std::optional<std::string> spilledTar = gunzip(fromFile.data);
  ASSERT_TRUE(heldTar && spilledTar);
  std::size_t end = 0;
  const std::vector<Member> heldMembers = members(*heldTar, &end);
  const std::vector<Member> spilledMembers = members(*spilledTar, &end);
  ASSERT_EQ(spilledMembers.size(), heldMembers.size());
  // Times are left out, because the two archives are written one after the other and may fall in
  // different seconds.
  for (std::size_t i = 0; i < heldMembers.size(); ++i) {
    EXPECT_EQ(spilledMembers[i].path, heldMembers[i].path);
    // Compared inside EXPECT_TRUE so that a mismatch prints the member's path rather than
    // megabytes of data.
    EXPECT_TRUE(spilledMembers[i].data == heldMembers[i].data) << heldMembers[i].path;
  }
  // `spilled` is still in scope, so the directory must be empty before its destructor runs.
  EXPECT_TRUE(std::filesystem::is_empty(spillDirectory.path())) << "the spill file leaves nothing behind";
}

TEST(ArchiveWriter, MemberPaths) {
  EXPECT_EQ(collectionMember("keys"), "collections/keys.bson");
  EXPECT_EQ(indexMember("keys"), "indexes/keys.json");
  // The writer neither checks nor transforms names.
  EXPECT_EQ(collectionMember("a..b"), "collections/a..b.bson");
}

// Takes `budget` bytes, then refuses everything.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    // A write is taken whole or refused whole: with 100 left, 10 bytes leave 90, and a following
    // 95 are refused with nothing stored and the 90 unchanged.
    if (bytes.size() > budget_) {
      ++refusals;
      return fail("disk full");
    }
    budget_ -= bytes.size();
    taken.insert(taken.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> taken;
  int refusals = 0;

 private:
  std::size_t budget_;
};

TEST(ArchiveWriter, FirstFailureSticksToEveryLaterCall) {
  FailingSink sink(0);
  ArchiveWriter writer(sink);
  const Result<CollectionEntry> entry = writeHeld(writer, "keys", {"doc"});
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().text(), "write header collections/keys.bson: disk full");
  // Each later call names its own member but repeats the first cause; the refusal count below
  // shows that the cause was remembered, not met again.
  EXPECT_EQ(writer.writeIndexes("keys", "[]").error().text(), "write header indexes/keys.json: disk full");
  EXPECT_EQ(writer.close(manifestWith({})).error().text(), "write header manifest.json: disk full");
  EXPECT_EQ(sink.refusals, 1) << "the sink is not asked again after it failed";
}

TEST(ArchiveWriter, FailureInsideDataLeavesNoTrailer) {
  // Enough for the ten-byte gzip header, so the failure comes while data is written and the
  // message has no "header" in it.
  FailingSink sink(100);
  ArchiveWriter writer(sink);
  // Random bytes do not compress, so about a megabyte has to reach the sink and overrun its
  // budget.
  std::string noise(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  const Result<CollectionEntry> entry = writeHeld(writer, "noise", {noise});
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().text(), "write collections/noise.bson: disk full");
  EXPECT_FALSE(writer.close(manifestWith({})).has_value());
  // What was taken before the failure must not pass for a complete archive.
  EXPECT_FALSE(gunzip(sink.taken).has_value());
}

// Takes the first write (the first member), then fails the next, but only
// after a pause in which the caller has handed over everything else.
class LateFailingSink : public ByteSink {
 public:
  Status write(std::span<const std::uint8_t>) override {
    if (++calls == 1) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fail("disk full");
  }
  // Atomic so that a write on one thread can count while the test reads on another.
  std::atomic<int> calls = 0;
};

TEST(ArchiveWriter, OnSeveralThreadsASinkFailingLateIsStillReportedWithAMembersName) {
  LateFailingSink sink;
  ArchiveWriter writer(sink, 4);
  std::string noise(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());

  // Which call first sees the failure depends on timing, so the first error from any of the three
  // is kept.
  std::optional<Error> failure;
  // Each step runs only if the one before succeeded, and `entry` stays in scope down the chain for
  // the manifest.
  if (Result<CollectionEntry> entry = writeHeld(writer, "noise", {noise}); !entry) {
    failure = entry.error();
  } else if (Status indexes = writer.writeIndexes("noise", "[]"); !indexes) {
    failure = indexes.error();
  } else if (Status closed = writer.close(manifestWith({*entry})); !closed) {
    failure = closed.error();
  }
  ASSERT_TRUE(failure.has_value()) << "the sink's failure surfaces at the latest in close";
  // The member named varies with timing, so only the two ends of the message are fixed.
  EXPECT_TRUE(failure->text().starts_with("write ") && failure->text().ends_with(": disk full")) << failure->text();
  // One write accepted and one refused: nothing more is sent after the failure, even with several
  // threads at work.
  EXPECT_EQ(sink.calls, 2);
}

}  // namespace
}  // namespace kelvane::backup
