/*
 * Checks what ArchiveReader makes of archives built byte by byte: the members it files, the data
 * it hands out and the text of its refusals. A test joins tar entries, a manifest from manifestFor
 * and kEnd, and compresses them with gzip or inBlocks. openBytes hands the result over on a
 * descriptor in memory; opening runs the checking pass, and openCollection then reads the data a
 * second time. Tests of a changed file change it between the two passes, through the descriptor's
 * number. The fixture watches TMPDIR around each test.
 */
#include <bson/bson.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "backup/archive/gzip/gzip_writer.h"
#include "backup/archive/spilling_buffer.h"
#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "mongo/handles.h"
#include "support/hash/sha256.h"
#include "support/tar_fixture.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

namespace fs = std::filesystem;
using testing::bytesOf;
using testing::gzip;
using testing::kTarEnd;
using testing::MemorySink;
using testing::tarEntry;
using testing::tarHeader;
using testing::tarPadded;
using testing::tarPaxEntry;
using testing::TempDir;

const std::string& kEnd = kTarEnd;
std::string header(std::string_view name, std::size_t size, char type = '0', std::string_view link = "") {
  return tarHeader(name, size, type, link);
}
std::string entry(std::string_view name, std::string_view data) { return tarEntry(name, data); }

// Each level takes two bytes and the leaf four: deepPath(2100) is 4204 bytes long, more than the
// 4096 Linux takes in a path.
std::string deepPath(std::size_t levels) {
  std::string path;
  for (std::size_t i = 0; i < levels; ++i) path += "d/";
  return path + "leaf";
}

// One BSON document, {t: text}, as a collection member holds it.
std::string doc(std::string_view text) {
  // The result is 13 bytes longer than the text: document length 4, type 1, key 2, string length
  // 4, and a NUL after the text and after the document. doc("k") is thus 14 bytes. They are copied
  // out before the document is freed.
  mongo::Document document;
  bson_append_utf8(document.get(), "t", 1, text.data(), static_cast<int>(text.size()));
  return {reinterpret_cast<const char*>(bson_get_data(document.get())), document.get()->len};
}

// The documents in `member`, counted by libbson's own reader.
std::int64_t documentCount(std::string_view member) {
  // Reading stops at the end or at the first bytes that are no document, without telling the two
  // apart: for "abc" the count is 0, which lets a manifest be made for data that is not BSON.
  bson_reader_t* reader =
      bson_reader_new_from_data(reinterpret_cast<const std::uint8_t*>(member.data()), member.size());
  std::int64_t count = 0;
  bool eof = false;
  while (bson_reader_read(reader, &eof) != nullptr) ++count;
  bson_reader_destroy(reader);
  return count;
}

// Writes the manifest that a member with this very data matches: count, size and digest are
// computed from `data`, so a test gets a mismatch by putting other bytes in the tar. Names go into
// the JSON unescaped and must need no escaping. `views` is JSON text for the inside of the array,
// such as "active" with its quotes; when it is empty, the key is left out.
std::string manifestFor(std::initializer_list<std::pair<std::string, std::string>> collections,
                        std::string_view views = "") {
  std::string json = "{\"format_version\": 1, \"collections\": [";
  bool first = true;
  for (const auto& [name, data] : collections) {
    json += (first ? "" : ",") + std::string("{\"name\": \"") + name +
            "\", \"documents\": " + std::to_string(documentCount(data)) +
            ", \"bytes\": " + std::to_string(data.size()) + ", \"sha256\": \"" + sha256Hex(bytesOf(data)) + "\"}";
    first = false;
  }
  json += "], \"excluded\": []";
  if (!views.empty()) json += fmt::format(", \"views\": [{}]", views);
  return json + "}";
}

// An archive in memory that has no name, as a spooled standard input has
// none: the reader is handed the descriptor.
UniqueFd memoryFile(std::string_view bytes) {
  // The file lives in memory for as long as a descriptor to it is open, so nothing lands in the
  // TMPDIR the fixture watches.
  UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// Replaces what the descriptor holds, as another writer of the file would.
void rewrite(int fd, std::string_view bytes) {
  // Emptied first, so that a shorter replacement leaves no tail of the old bytes; pwrite leaves
  // the descriptor's offset where it was. A failed assertion here returns from this function
  // alone, not from the test.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// Reads until a read gives 0 bytes, which is the clean end; an error ends the loop and drops what
// was read so far.
Result<std::string> readToEnd(ByteSource& source) {
  std::string out;
  std::vector<std::uint8_t> chunk(4096);
  for (;;) {
    const Result<std::size_t> got = source.read(chunk);
    if (!got) return fail(got.error());
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

// A failure to open and a failure part way through both come back as the error, so a test of a
// changed file need not know at which of them the change is noticed.
Result<std::string> collectionText(ArchiveReader& reader, std::string_view name) {
  Result<std::unique_ptr<ByteSource>> member = reader.openCollection(name);
  if (!member) return fail(member.error());
  return readToEnd(**member);
}

// The collections opened at once and read a few kilobytes at a time, each in
// its turn, as a restore feeding several collections reads them.
Result<std::map<std::string, std::string>> readInTurns(ArchiveReader& reader, const std::vector<std::string>& names) {
  std::map<std::string, std::unique_ptr<ByteSource>> open;
  for (const std::string& name : names) {
    Result<std::unique_ptr<ByteSource>> stream = reader.openCollection(name);
    if (!stream) return fail(stream.error());
    open[name] = std::move(*stream);
  }
  std::map<std::string, std::string> texts;
  std::vector<std::uint8_t> chunk(5000);
  while (!open.empty()) {
    // One round reads one chunk from each open stream. A stream leaves the map when it gives 0
    // bytes; the append before that also makes an entry for a collection that is empty. erase
    // returns the next iterator, so the round goes on from there.
    for (auto it = open.begin(); it != open.end();) {
      const Result<std::size_t> got = it->second->read(chunk);
      if (!got) return fail(got.error());
      texts[it->first].append(reinterpret_cast<const char*>(chunk.data()), *got);
      it = *got == 0 ? open.erase(it) : std::next(it);
    }
  }
  return texts;
}

std::set<std::string> memberNames(const ArchiveReader& reader) {
  std::set<std::string> names;
  for (const auto& [name, size] : reader.members()) names.insert(name);
  return names;
}

const InflateBackend kBackends[] = {InflateBackend::kZlib, InflateBackend::kIsal};

OpenOptions withBackend(InflateBackend backend) {
  OpenOptions options;
  options.inflate = backend;
  return options;
}

// Every test points TMPDIR at a directory of its own and checks at the end
// that nothing was written there, not even for a moment.
class ArchiveReaderTest : public ::testing::Test {
 protected:
  // Creating or removing an entry changes a directory's modification time, so the time taken here
  // shows TearDown a file that came and went, which is_empty alone would miss.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied at once, as setenv may invalidate the pointer getenv gave.
    if (old != nullptr) savedTmpdir_ = old;
    setenv("TMPDIR", temp_.path().c_str(), 1);
    struct stat info {};
    ASSERT_EQ(stat(temp_.path().c_str(), &info), 0);
    tempChanged_ = info.st_mtim;
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(temp_.path())) << "nothing is written to TMPDIR";
    struct stat info {};
    ASSERT_EQ(stat(temp_.path().c_str(), &info), 0);
    // Compared down to the nanoseconds, as a test can run within one second.
    EXPECT_TRUE(info.st_mtim.tv_sec == tempChanged_.tv_sec && info.st_mtim.tv_nsec == tempChanged_.tv_nsec)
        << "nothing was created in TMPDIR and removed again";
    // No saved value means the variable was unset, and it is unset again rather than left empty.
    if (savedTmpdir_) {
      setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  static Result<ArchiveReader> openBytes(std::string_view bytes, OpenOptions options = {}) {
    return ArchiveReader::open(memoryFile(bytes), "archive", std::move(options));
  }

  // Both directories are made before SetUp runs, hence outside the TMPDIR it sets. A test that
  // needs a file on disk puts it in files_, since temp_ must stay empty.
  TempDir temp_;
  TempDir files_;

 private:
  std::optional<std::string> savedTmpdir_;
  timespec tempChanged_{};
};

// A round trip through the program's own writer, with names that do not fit a plain tar header and
// with the three states of an index member: filled, empty and absent.
TEST_F(ArchiveReaderTest, OpensWhatTheWriterWrote) {
  // With "collections/" before it and ".bson" after it, this name makes a member name of 107
  // bytes, and the one of 120 letters makes 137; a tar header's name field holds 100. The next
  // name is UTF-8.
  const std::string longName(90, 'l');
  const std::string nonAscii = "caf\xc3\xa9";
  MemorySink sink;
  ArchiveWriter writer(sink);
  std::vector<CollectionEntry> entries;
  for (const std::string& name : {std::string("keys"), longName, nonAscii, std::string(120, 'p')}) {
    DocumentBuffer documents;
    documents.append(bytesOf(doc("document of " + name)));
    SpillingBuffer held(std::move(documents));
    entries.push_back(writer.writeCollection(name, held).value());
  }
  ASSERT_TRUE(writer.writeIndexes("keys", "[{\"v\": 2}]"));
  ASSERT_TRUE(writer.writeIndexes(longName, ""));
  Manifest manifest;
  manifest.formatVersion = 1;
  manifest.collections = entries;
  ASSERT_TRUE(writer.close(manifest));

  const fs::path path = files_.path() / "archive.tar.gz";
  testing::writeFile(path, sink.data);
  for (const InflateBackend backend : kBackends) {
    Result<ArchiveReader> reader = ArchiveReader::open(path, withBackend(backend));
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    EXPECT_EQ(reader->manifest().collections, manifest.collections);
    for (const CollectionEntry& e : entries) {
      const Result<std::string> text = collectionText(*reader, e.name);
      ASSERT_TRUE(text.has_value()) << text.error().text();
      EXPECT_EQ(*text, doc("document of " + e.name));
    }
    EXPECT_EQ(reader->indexesJson("keys").value(), "[{\"v\": 2}]");
    EXPECT_EQ(reader->indexesJson(longName).value(), "") << "an empty index member is empty content";
    EXPECT_EQ(reader->indexesJson(nonAscii).value(), std::nullopt) << "no index member is no content";
    EXPECT_EQ(reader->indexSpecs("keys").size(), 1u);
    EXPECT_TRUE(reader->indexSpecs(longName).empty()) << "an empty index member holds no specification";
    EXPECT_TRUE(reader->indexSpecs(nonAscii).empty());
    EXPECT_EQ(reader->openCollection("nothing").error().text(),
              "open nothing in archive: collections/nothing.bson: no such member");
    EXPECT_TRUE(reader->close());
    EXPECT_TRUE(reader->close()) << "a second close succeeds";
  }
}

// Restore asks in manifest order, which is archive order for our own
// archives; in a single stream, any other order reads the file again from
// its start.
TEST_F(ArchiveReaderTest, ReadsCollectionsInAnyOrder) {
  const std::string first = doc("first");
  const std::string big = doc(std::string(300000, 'b'));
  const std::string third = doc("third");
  const std::string tar = entry("collections/a.bson", first) + entry("collections/b.bson", big) +
                          entry("collections/c.bson", third) +
                          entry("manifest.json", manifestFor({{"a", first}, {"b", big}, {"c", third}})) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  // The second "a" and the last "b" each come after "c" and so go backwards; the second "c" goes
  // forwards past "b", which nobody has asked for in that round.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"a", first}, {"b", big}, {"c", third}, {"a", first}, {"c", third}, {"b", big}}) {
    EXPECT_EQ(collectionText(*reader, name).value(), text) << name;
  }
  // Several at once, read in turns; then one left half read is skipped on
  // the way to the next.
  EXPECT_EQ(readInTurns(*reader, {"c", "b", "a"}).value(),
            (std::map<std::string, std::string>{{"a", first}, {"b", big}, {"c", third}}));
  {
    // The stream is dropped at the end of this block with 300003 of its 300013 bytes unread.
    Result<std::unique_ptr<ByteSource>> b = reader->openCollection("b");
    ASSERT_TRUE(b.has_value());
    std::uint8_t some[10];
    ASSERT_EQ((*b)->read(some).value(), 10u);
  }
  EXPECT_EQ(collectionText(*reader, "c").value(), third);
}

// A restore compares it with the largest document the target takes.
TEST_F(ArchiveReaderTest, RecordsTheLargestDocumentOfTheListedCollections) {
  // The documents are 14, 5013 and 9013 bytes long. The largest lies in a member the manifest does
  // not list, so counting it by mistake would show at once.
  const std::string small = doc("s"), large = doc(std::string(5000, 'l')), unlisted = doc(std::string(9000, 'u'));
  // `a` holds its largest document twice, as numbers 2 and 4, so the test tells whether a tie
  // keeps the first.
  const std::string a = small + large + small + large, b = small + doc(std::string(3000, 'b'));
  const std::string tar = entry("collections/a.bson", a) + entry("collections/b.bson", b) +
                          entry("collections/u.bson", unlisted) +
                          entry("manifest.json", manifestFor({{"a", a}, {"b", b}})) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader) << reader.error().text();
  const std::optional<LargestDocument>& largest = reader->largestDocument();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->collection, "a");
  EXPECT_EQ(largest->document, 2) << "the first of the largest, counting from 1";
  EXPECT_EQ(largest->bytes, large.size());
  // A restore of some collections judges only theirs.
  const std::optional<LargestDocument> ofB = reader->largestDocument("b");
  ASSERT_TRUE(ofB);
  EXPECT_EQ(ofB->collection, "b");
  EXPECT_EQ(ofB->document, 2);
  EXPECT_EQ(ofB->bytes, b.size() - small.size());
  EXPECT_FALSE(reader->largestDocument("u")) << "an unlisted member is no collection of the archive";

  // An empty member is listed with 0 documents, so there is no largest to give, for the archive or
  // for the collection.
  const std::string empty = entry("collections/e.bson", "") + entry("manifest.json", manifestFor({{"e", ""}})) + kEnd;
  Result<ArchiveReader> none = openBytes(gzip(empty));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->largestDocument());
  EXPECT_FALSE(none->largestDocument("e"));
}

// One BSON document, {b: bytes}, of random bytes that no compression
// shrinks, so that the archive spans as many pieces as its tar stream.
std::string randomDoc(std::size_t size, std::uint32_t seed) {
  // The same seed gives the same bytes on every platform, as the standard fixes mt19937's output.
  // The document is 13 bytes longer than `size`: document length 4, type 1, key 2, data length 4,
  // subtype 1 and the closing NUL.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  mongo::Document document;
  bson_append_binary(document.get(), "b", 1, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     static_cast<std::uint32_t>(bytes.size()));
  return {reinterpret_cast<const char*>(bson_get_data(document.get())), document.get()->len};
}

// Reads a length field, of a BSON document or of a gzip member in blocks: bytes 10 02 00 00 give
// 0x10 + 0x200 = 528. The cast to an unsigned byte keeps a value of 0x80 or more from being
// sign-extended over the higher bytes. The caller sees to it that four bytes exist from `at` on.
std::uint32_t littleEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

// Compresses the tar stream as a run of gzip members, one for each GzipWriter::kBlockSize bytes of
// it, so that a tar offset divided by the block size gives the index of the member that holds it.
// Tests rely on that to aim a change at one collection.
std::string inBlocks(std::string_view tar) {
  MemorySink sink;
  GzipWriter writer(sink, 2, GzipLayout::kBlocks);
  EXPECT_TRUE(writer.write(bytesOf(tar)));
  EXPECT_TRUE(writer.finish());
  return {sink.data.begin(), sink.data.end()};
}

// In blocks, a collection is read from the gzip member that holds its start,
// whatever was read before it: the file before that member is not even
// read, so that a change there goes unnoticed, while one in the member's
// own bytes is refused as in any archive.
TEST_F(ArchiveReaderTest, ReadsACollectionInBlocksFromTheMemberThatHoldsIt) {
  constexpr std::size_t kMiB = 1 << 20;
  // `first` ends where a member ends, so that the pax header of `named`
  // begins the next; `last` lies several pieces into the file.
  const std::string first = randomDoc(2 * kMiB - 512 - 13, 1);
  const std::string longName(120, 'n');
  const std::string named = randomDoc(5 * kMiB / 2, 2);
  const std::string small = doc("small"), smaller = doc("smaller");
  const std::string last = randomDoc(5 * kMiB / 2, 3);
  // The header of 512 bytes and 2096640 bytes of data, which are 4095 whole tar blocks and need no
  // padding, make exactly 2 MiB.
  ASSERT_EQ(first.size() + 512, 2 * kMiB);
  const std::string tar =
      entry("collections/first.bson", first) + tarPaxEntry(collectionMember(longName), named) +
      entry("collections/small.bson", small) + entry("collections/smaller.bson", smaller) +
      entry("collections/last.bson", last) +
      entry(
          "manifest.json",
          manifestFor({{"first", first}, {longName, named}, {"small", small}, {"smaller", smaller}, {"last", last}})) +
      kEnd;
  const std::string archive = inBlocks(tar);
  const std::map<std::string, const std::string*> texts{
      {"first", &first}, {longName, &named}, {"small", &small}, {"smaller", &smaller}, {"last", &last}};
  // A change among the compressed bytes of the gzip member that holds the
  // end of `last`, well past its start: each member holds a block of the tar
  // stream and gives its own length at byte 16 of its header.
  std::size_t inLast = 0;
  // Starts from the index of the block that holds the byte 4096 before the end of `last`, and adds
  // up the lengths of the members before it: at index 3 it adds members 0, 1 and 2 and stops at
  // the first byte of member 3.
  for (std::size_t block = (tar.find(last) + last.size() - 4096) / GzipWriter::kBlockSize; block > 0; --block) {
    inLast += littleEndian32(archive, inLast + 16);
  }
  // Moves past the member's header, so that the changed byte lies in its compressed data.
  inLast += 1000;

  struct Case {
    std::string what;
    std::size_t changedAt;  // npos: the file stays as it was
    std::vector<std::string> order;
    std::set<std::string> refused;  // read whole by the others
  };
  // Byte 100 lies in the first gzip member, so `first` is refused, while the collections that
  // start in later members are read although the change stands before them. The last case changes
  // a member near the end and refuses `last` alone.
  const Case cases[] = {
      {"unchanged", std::string::npos, {longName, "last", "smaller", "first", "small", "last", "first", longName}, {}},
      {"the first piece changed", 100, {"last", longName, "small", "first"}, {"first"}},
      {"a piece of the last changed", inLast, {"first", "smaller", longName, "last"}, {"last"}},
  };
  for (const unsigned threads : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.what, threads));
      UniqueFd file = memoryFile(archive);
      // The number is noted before the descriptor moves into the reader, which keeps it open, so
      // that the file can be changed under the reader.
      const int fd = file.get();
      OpenOptions options;
      options.threads = threads;
      Result<ArchiveReader> reader = ArchiveReader::open(std::move(file), "archive", options);
      ASSERT_TRUE(reader.has_value()) << reader.error().text();
      // Changed after open has checked the archive, so it is the second pass that meets the
      // change.
      if (c.changedAt != std::string::npos) {
        std::string changed = archive;
        changed[c.changedAt] ^= 1;
        rewrite(fd, changed);
      }
      for (const std::string& name : c.order) {
        const Result<std::string> text = collectionText(*reader, name);
        if (c.refused.contains(name)) {
          ASSERT_FALSE(text.has_value()) << name << " read whole";
          EXPECT_TRUE(text.error().is(kErrArchiveChanged)) << text.error().text();
        } else {
          ASSERT_TRUE(text.has_value()) << name << ": " << text.error().text();
          // A failing EXPECT_EQ would print megabytes of random bytes; the name is enough.
          EXPECT_TRUE(*text == *texts.at(name)) << name;
        }
      }
      // readInTurns gives up at the first error, so one refused collection would fail all three.
      if (!c.refused.empty()) continue;
      const Result<std::map<std::string, std::string>> inTurns = readInTurns(*reader, {"first", longName, "last"});
      ASSERT_TRUE(inTurns.has_value()) << inTurns.error().text();
      for (const auto& [name, text] : *inTurns) EXPECT_TRUE(text == *texts.at(name)) << name << " read in turns";
    }
  }
}

// Opened for the check alone (inspect, verify), the reader keeps no digests
// for a second pass, and so refuses one rather than hand on unchecked bytes;
// the check itself still refuses what it would refuse.
TEST_F(ArchiveReaderTest, OpenedToBeCheckedOnlyRefusesASecondPass) {
  const std::string keys = doc("key");
  const std::string tar =
      entry("collections/keys.bson", keys) + entry("manifest.json", manifestFor({{"keys", keys}})) + kEnd;
  OpenOptions checkOnly;
  checkOnly.readAgain = false;
  Result<ArchiveReader> reader = openBytes(gzip(tar), checkOnly);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->members().at("collections/keys.bson"), keys.size());
  EXPECT_EQ(reader->openCollection("keys").error().text(),
            "open keys in archive: the archive was opened to be checked only");
  // "yek" is as long as "key", so size and document count agree with the manifest and the digest
  // alone tells them apart.
  const std::string wrong =
      entry("collections/keys.bson", doc("yek")) + entry("manifest.json", manifestFor({{"keys", keys}})) + kEnd;
  const Result<ArchiveReader> refused = openBytes(gzip(wrong), checkOnly);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrChecksum)) << refused.error().text();
}

// The second pass hands on only bytes the first pass checked: a file changed
// between the passes fails where the change is, before any byte of the piece
// that holds it, never as other data.
TEST_F(ArchiveReaderTest, SecondPassRefusesAChangedFile) {
  // Makes 64 documents of 64 KiB text each. The 94 printable characters carry about 6.6 bits a
  // byte, so some 3.4 MiB remain after compression, which reaches into a fourth piece of 1 MiB.
  std::mt19937 random(5);
  std::string member;
  for (int i = 0; i < 64; ++i) {
    std::string text(64 << 10, '\0');
    for (char& c : text) c = static_cast<char>('!' + random() % 94);
    member += doc(text);
  }
  const std::string archive =
      gzip(entry("collections/keys.bson", member) + entry("manifest.json", manifestFor({{"keys", member}})) + kEnd);
  ASSERT_GT(archive.size(), 3u << 20) << "the archive spans several pieces";
  std::string otherArchive = archive;
  otherArchive[100] ^= 1;
  // This is byte 2097169, in the piece from 2097152 to 3145728 that the expected message names.
  std::string laterPiece = archive;
  laterPiece[(2 << 20) + 17] ^= 1;

  struct Case {
    std::string what;
    std::string replacement;
    std::string message;  // empty when the member still reads whole
  };
  const std::string checked = std::to_string(archive.size());
  // 3 << 19 is 1572864, half way into the second piece. Bytes added after the checked end do not
  // matter to the second pass, so that archive still reads whole.
  const Case cases[] = {
      {"first piece", otherArchive,
       "archive changed since it was checked: bytes 0 to 1048576 of archive differ from those checked"},
      {"a later piece", laterPiece,
       "archive changed since it was checked: bytes 2097152 to 3145728 of archive differ from those checked"},
      {"cut short", archive.substr(0, 3 << 19),
       "archive changed since it was checked: archive ends at byte 1572864, where " + checked + " bytes were checked"},
      {"grown past what was checked", archive + "more", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd file = memoryFile(archive);
    const int fd = file.get();
    Result<ArchiveReader> reader = ArchiveReader::open(std::move(file), "archive");
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    rewrite(fd, c.replacement);

    std::string read;
    std::optional<Error> failure;
    Result<std::unique_ptr<ByteSource>> stream = reader->openCollection("keys");
    // Either the opening or a later read may meet the change; the first error is kept.
    if (!stream) failure = stream.error();
    std::vector<std::uint8_t> chunk(64 << 10);
    while (!failure) {
      const Result<std::size_t> got = (*stream)->read(chunk);
      if (!got) failure = got.error();
      if (!got || *got == 0) break;
      read.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
    EXPECT_TRUE(member.starts_with(read)) << "only checked bytes are handed on";
    if (c.message.empty()) {
      EXPECT_FALSE(failure) << failure->text();
      EXPECT_EQ(read.size(), member.size());
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is(kErrArchiveChanged));
    // Only the end is compared, since an error met on opening and one met on reading may carry
    // different contexts before it.
    EXPECT_TRUE(failure->text().ends_with(c.message)) << failure->text();
    EXPECT_LT(read.size(), member.size());
    // The failure sticks: no later read passes for the member's clean end.
    for (int again = 0; stream && again < 2; ++again) {
      // A stream that gave 0 bytes here would let its user take the part read for the whole.
      const Result<std::size_t> later = (*stream)->read(chunk);
      ASSERT_FALSE(later) << "read " << *later << " bytes after the failure";
      EXPECT_EQ(later.error().text(), failure->text());
    }
  }
}

// Standard input read once, as inspect and verify read it.
TEST_F(ArchiveReaderTest, ChecksAPipeInOnePass) {
  const std::string data = doc(std::string(200000, 'p'));
  const std::string archive =
      gzip(entry("collections/keys.bson", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]);
  // Writing happens on a thread of its own, because a pipe holds a limited amount and a write from
  // the test's thread could wait for a reader that has not started. Closing this end is what gives
  // the reader its end of file.
  std::thread writer([&archive, fd = ends[1]] {
    EXPECT_EQ(::write(fd, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
    EXPECT_EQ(::close(fd), 0);
  });
  Result<ArchiveReader> reader = ArchiveReader::open(std::move(readEnd), "standard input");
  // Joined before the assertion, which could leave the test with the thread unjoined and so end
  // the process.
  writer.join();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->manifest().collections->size(), 1u);
  // The check needs one pass and works on a pipe. Reading a collection needs the descriptor set
  // back, which a pipe refuses with ESPIPE, printed as "Illegal seek".
  EXPECT_EQ(reader->openCollection("keys").error().text(), "open keys in archive: read standard input: Illegal seek");
}

// A stream keeps what it reads alive, so closing or dropping the reader
// under it can never free what it is reading; close says no while it is out.
TEST_F(ArchiveReaderTest, AStreamOutlivesItsReaderAndCloseWaitsForIt) {
  const std::string data = doc(std::string(300000, 's'));
  const std::string archive =
      gzip(entry("collections/keys.bson", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd);
  // Declared outside the block, so that it lives on when the reader goes at the block's end.
  std::unique_ptr<ByteSource> stream;
  {
    Result<ArchiveReader> reader = openBytes(archive);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    Result<std::unique_ptr<ByteSource>> opened = reader->openCollection("keys");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    stream = std::move(*opened);
    const Status closed = reader->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "close archive: a collection is still being read from it");
  }
  EXPECT_EQ(readToEnd(*stream).value(), data) << "the reader is gone, its stream reads on";
}

// A reader moved from holds no archive: it answers as an empty one and
// refuses to read, as a closed one does, instead of following null state.
TEST_F(ArchiveReaderTest, AReaderMovedFromRefusesAsAClosedOneDoes) {
  const std::string data = doc("k");
  Result<ArchiveReader> reader = openBytes(
      gzip(entry("collections/keys.bson", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  // The archive goes to `moved`; `*reader` is still an object that can be asked, and the checks
  // below ask it through `emptied`.
  ArchiveReader moved = std::move(*reader);
  EXPECT_EQ(moved.manifest().collections->size(), 1u);
  ArchiveReader& emptied = *reader;
  EXPECT_FALSE(emptied.manifest().collections);
  EXPECT_TRUE(emptied.members().empty());
  EXPECT_TRUE(emptied.collectionsInArchiveOrder().empty());
  EXPECT_FALSE(emptied.indexesJson("keys").value());
  EXPECT_EQ(emptied.createOptions("keys"), nullptr);
  const Result<std::unique_ptr<ByteSource>> opened = emptied.openCollection("keys");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "open keys in archive: the archive is closed");
  EXPECT_TRUE(emptied.close());
  // The archive works on under its new owner; the opened stream is a temporary that lives to the
  // end of this statement.
  EXPECT_EQ(readToEnd(**moved.openCollection("keys")).value(), data);
}

// Standard input read twice, as restore reads it: copied while it is checked.
TEST_F(ArchiveReaderTest, CopiesAStreamWhileCheckingIt) {
  // A closed reading end must fail the feeding thread's write, not end the
  // test binary.
  const auto oldPipeHandler = std::signal(SIGPIPE, SIG_IGN);
  const std::string data = doc(std::string(200000, 'p'));
  const std::string archive =
      gzip(entry("collections/keys.bson", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd);
  // 16 MiB are far more than a pipe holds by default, so the writing thread is still at work when
  // the reader refuses the stream.
  const std::string zeros(16 << 20, '\0');
  for (const std::string* stream : {&archive, &zeros}) {
    SCOPED_TRACE(stream == &archive ? "an archive" : "zeros");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    std::thread writer([stream, fd = ends[1]] {
      std::string_view rest = *stream;
      // A write to a pipe may take part of the bytes, so it is repeated with the rest. Once the
      // reading end is closed, with SIGPIPE ignored, write gives -1 and the loop ends.
      while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
      EXPECT_EQ(::close(fd), 0);
    });
    UniqueFd copy(::memfd_create("copy", MFD_CLOEXEC));
    // A look at the copy that outlives a reader's failure, which closes it.
    const UniqueFd copyView(::dup(copy.get()));
    Result<ArchiveReader> reader = ArchiveReader::openCopying(std::move(readEnd), std::move(copy), "standard input");
    struct stat copied {};
    EXPECT_EQ(::fstat(copyView.get(), &copied), 0);
    if (stream == &zeros) {
      EXPECT_EQ(reader ? "opened" : reader.error().text(),
                "archive is not gzip: it does not begin with gzip's signature (1f 8b)");
      EXPECT_LT(copied.st_size, 1 << 20) << "the stream is refused at its first bytes";
      // The reader has closed its end: the writer ends on the broken pipe.
      writer.join();
      continue;
    }
    writer.join();
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    // The copy has the archive's full length, trailer included, and the collection must come from
    // it, as the pipe cannot be read twice.
    EXPECT_EQ(copied.st_size, static_cast<off_t>(archive.size()));
    EXPECT_EQ(collectionText(*reader, "keys").value(), data);
  }
  EXPECT_NE(std::signal(SIGPIPE, oldPipeHandler), SIG_ERR);
}

// The hook sees every step of the checking pass in compressed bytes; a stop
// part way fails as kErrInterrupted itself, however deep in the pass it came.
TEST_F(ArchiveReaderTest, ReportsProgressAndStopsWhenAsked) {
  const std::string data = doc(std::string(3 << 20, 'q'));
  std::string random(1 << 20, '\0');
  std::uint32_t x = 1;
  // The top byte of each step is taken: the low bits of such a generator repeat after a few steps
  // and would compress away.
  for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // The repeated letter shrinks to a few kilobytes, so it is the random member, which the manifest
  // need not list, that makes the archive long enough for more than one report.
  const std::string archive = gzip(entry("collections/keys.bson", data) + entry("noise", random) +
                                   entry("manifest.json", manifestFor({{"keys", data}})) + kEnd);
  // -1 stands for no stop. Other values count the questions answered with no before the first yes:
  // for 1, `asked` is 0 at the first question and 1 at the second, which stops the pass.
  for (const int stopAfter : {-1, 0, 1, 3}) {
    SCOPED_TRACE(stopAfter);
    std::vector<std::uint64_t> seen;
    int asked = 0;
    // The hooks hold references to `seen`, `asked` and `stopAfter`, which are declared before the
    // reader and so outlive it.
    OpenOptions options;
    options.onProgress = [&seen](std::uint64_t bytes) { seen.push_back(bytes); };
    options.stopRequested = [&] { return stopAfter >= 0 && asked++ >= stopAfter; };
    Result<ArchiveReader> reader = openBytes(archive, options);
    if (stopAfter >= 0) {
      ASSERT_FALSE(reader.has_value());
      EXPECT_TRUE(reader.error().is(kErrInterrupted));
      EXPECT_EQ(reader.error().text(), "interrupted");
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    ASSERT_GT(seen.size(), 1u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), archive.size()) << "the whole file is read";
    seen.clear();
    EXPECT_EQ(collectionText(*reader, "keys").value(), data);
    EXPECT_TRUE(seen.empty()) << "the hook reports the checking pass only";
  }
}

// Entries of other types are passed over together with their data, and the entry after them is
// still found. Filed are those of type 0 and of the old NUL type, though a NUL entry whose name
// ends in a slash is a directory. Regular members that the manifest does not list are filed too
// and are no reason to refuse the archive.
TEST_F(ArchiveReaderTest, ForeignEntriesAreNoMembers) {
  const std::string data = doc("the keys");
  const std::string tar = header("collections/", 0, '5') + header("collections/link.bson", 0, '2', "/etc/passwd") +
                          header("collections/hard.bson", 0, '1', "manifest.json") + header("fifo", 0, '6') +
                          header("dir-by-slash/", 0, '\0') + header("global", 12, 'g') + tarPadded("11 path=zz\n") +
                          header("contiguous", 3, '7') + tarPadded("abc") + entry("collections/keys.bson", data) +
                          header("legacy-regular", 2, '\0') + tarPadded("ok") +
                          entry("extra/not-in-manifest.txt", "ignored") +
                          entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(memberNames(*reader), (std::set<std::string>{"collections/keys.bson", "legacy-regular",
                                                         "extra/not-in-manifest.txt", "manifest.json"}));
  EXPECT_EQ(collectionText(*reader, "keys").value(), data);
}

// Leading slashes, doubled slashes and the steps "." and ".." are taken out before a member is
// filed: "../../escaped" becomes "escaped", and "./collections//keys.bson" is found as the
// collection "keys".
TEST_F(ArchiveReaderTest, NamesAreCleanedBelowTheRoot) {
  const std::string data = doc("keys data");
  const std::string tar = entry("../../escaped", "x") + entry("/etc/absolute", "y") +
                          entry("./collections//keys.bson", data) + entry("/indexes/keys.json", "[]") +
                          entry("/manifest.json", manifestFor({{"keys", data}})) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(memberNames(*reader), (std::set<std::string>{"escaped", "etc/absolute", "collections/keys.bson",
                                                         "indexes/keys.json", "manifest.json"}));
  EXPECT_EQ(collectionText(*reader, "keys").value(), data);
  EXPECT_EQ(reader->indexesJson("keys").value(), "[]");
}

// What only a file system would refuse (a file where a directory must go, a
// path longer than the system takes) is no fault of an archive that is
// never unpacked.
TEST_F(ArchiveReaderTest, NamesNeedNoFileSystem) {
  const std::string data = doc("abc");
  // "collections" comes as a file before a member below it, and "a" after one below it, so both
  // orders of the conflict are covered. The name of 4204 bytes is too long for a tar header and
  // travels in a pax record.
  const std::string tar = entry("collections", data) + entry("collections/keys.bson", data) + entry("a/b", data) +
                          entry("a", data) + tarPaxEntry(deepPath(2100), data) +
                          entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(memberNames(*reader), (std::set<std::string>{"collections", "collections/keys.bson", "a/b", "a",
                                                         deepPath(2100), "manifest.json"}));
}

// The pass parses each index member once, for the restore and the drill,
// and refuses one that would not parse there.
TEST_F(ArchiveReaderTest, RefusesAnIndexMemberThatIsNotAnArrayOfSpecifications) {
  using namespace std::string_view_literals;
  // The members are JSON cut short, an object instead of an array, an array holding an array, a
  // number that does not parse, and text after a NUL. The sv suffix keeps that NUL and what
  // follows it; a plain literal converted to a view would end at "[]", which is a valid member.
  const std::string data = doc("abc");
  for (const std::string_view member : {"{"sv, R"({"key": {"a": 1}})"sv, "[[1, 2]]"sv,
                                        R"([{"key": {"$numberLong": "x"}}])"sv, "[]\0[{\"key\": 1}]"sv}) {
    SCOPED_TRACE(member);
    const std::string tar = entry("collections/keys.bson", data) + entry("indexes/keys.json", member) +
                            entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
    const Result<ArchiveReader> reader = openBytes(gzip(tar));
    ASSERT_FALSE(reader);
    EXPECT_TRUE(reader.error().is(kErrWouldNotRestore));
    EXPECT_TRUE(reader.error().text().starts_with("archive would not restore: indexes/keys.json: "))
        << reader.error().text();
  }
}

// A tar stream may hold a name more than once, and the last copy counts, for collections, index
// members and the manifest alike.
TEST_F(ArchiveReaderTest, LaterCopyOfAMemberWins) {
  const std::string firstCopy = doc("first copy");
  const std::string second = doc("second");
  // The first manifest is a lone brace, which would be refused if it were the last one; the copy
  // after it takes its place.
  const std::string tar =
      entry("collections/keys.bson", firstCopy) + entry("indexes/keys.json", R"([{"key": {"a": 1}, "name": "a_1"}])") +
      entry("collections/keys.bson", second) + entry("indexes/keys.json", R"([{"key": {"b": 1}, "name": "b_1"}])") +
      entry("manifest.json", "{") + entry("manifest.json", manifestFor({{"keys", second}})) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(collectionText(*reader, "keys").value(), second);
  EXPECT_EQ(reader->indexesJson("keys").value(), R"([{"key": {"b": 1}, "name": "b_1"}])");
  // The specifications handed out are the winning copy's, parsed.
  ASSERT_EQ(reader->indexSpecs("keys").size(), 1u);
  EXPECT_EQ(reader->indexSpecs("keys")[0].name, "b_1");
  EXPECT_TRUE(reader->indexSpecs("keys")[0].create);

  // The other way round: the manifest matches the earlier copy, but the later one counts, and the
  // check fails on it.
  const std::string stale = entry("collections/keys.bson", second) + entry("collections/keys.bson", firstCopy) +
                            entry("manifest.json", manifestFor({{"keys", second}})) + kEnd;
  EXPECT_TRUE(openBytes(gzip(stale)).error().is(kErrChecksum));
  // A huge manifest that a later copy replaces is no fault either.
  const std::string replaced =
      entry("manifest.json", std::string((64 << 20) + 1, ' ')) + entry("manifest.json", manifestFor({})) + kEnd;
  EXPECT_TRUE(openBytes(gzip(replaced)).has_value());
}

// The stream may end with two zero blocks, with one or with none, and what follows the two blocks
// is not read as entries. The last member may also stop where its data ends, without padding.
TEST_F(ArchiveReaderTest, TarStreamMayEndThreeWays) {
  const std::string k = doc("k");
  const std::string body = entry("collections/keys.bson", k) + entry("manifest.json", manifestFor({{"keys", k}}));
  // This stream ends with the last byte of the manifest, before any padding, unlike the refused
  // one of 600 bytes further down, which is cut 85 bytes into the padding.
  const std::string unpaddedLast =
      entry("collections/keys.bson", k) + header("manifest.json", manifestFor({}).size()) + manifestFor({});
  for (const std::string& tar :
       {body + kEnd, body + kEnd.substr(512), body, body + kEnd + "trailing junk", unpaddedLast}) {
    Result<ArchiveReader> reader = openBytes(gzip(tar));
    EXPECT_TRUE(reader.has_value()) << reader.error().text();
  }
}

// The size field says nothing (as for a member of 8 GiB or more); the pax
// record alone says where the data ends and the next header begins.
TEST_F(ArchiveReaderTest, PaxSizeRecordGivesTheMemberItsSize) {
  // This text of 40 bytes makes a document of 53, a number of two digits; the record, its own
  // length included, is thus 2 + 1 + 5 + 2 + 1 = 11 bytes.
  const std::string data = doc("the size comes from the pax record alone");
  const std::string record = "11 size=" + std::to_string(data.size()) + "\n";
  ASSERT_EQ(record.size(), 11u);
  // The entry's own header says 0 bytes. A reader going by that would take the 53 bytes of data
  // for the next header and fail on its checksum.
  const std::string tar = header("collections/PaxHeaders.0/keys.bson", record.size(), 'x') + tarPadded(record) +
                          header("collections/keys.bson", 0) + tarPadded(data) +
                          entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(collectionText(*reader, "keys").value(), data);
}

// Parsed once, by the checking pass, into what create is given.
TEST_F(ArchiveReaderTest, OptionsMembersAreReadByName) {
  // "active" is a view: it has options and stands in the manifest's views, but has no collection
  // member. "capped" is a listed collection without documents.
  const std::string tar = entry("options/capped.json", R"({ "capped" : true, "size" : 4096 })") +
                          entry("options/active.json", R"({ "viewOn" : "users", "pipeline" : [] })") +
                          entry("collections/capped.bson", "") +
                          entry("manifest.json", manifestFor({{"capped", ""}}, R"("active")")) + kEnd;
  Result<ArchiveReader> reader = openBytes(gzip(tar));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  // Gives the parsed options as relaxed Extended JSON, in which 4096 is a plain number, or nothing
  // for a null pointer. The text is copied into the result before StringPtr frees it.
  const auto json = [&reader](std::string_view name) -> std::optional<std::string> {
    const bson_t* options = reader->createOptions(name);
    if (options == nullptr) return std::nullopt;
    const mongo::StringPtr text(bson_as_relaxed_extended_json(options, nullptr));
    return text.get();
  };
  EXPECT_EQ(json("capped"), R"({ "capped" : true, "size" : 4096 })");
  // The two spaces in the empty array are libbson's own spelling: the options were parsed and are
  // written out again here.
  EXPECT_EQ(json("active"), R"({ "viewOn" : "users", "pipeline" : [  ] })");
  EXPECT_EQ(json("plain"), std::nullopt) << "an archive from before options, or no options";
}

// The data of gzip members in a row is one tar stream, wherever the cuts between them fall.
TEST_F(ArchiveReaderTest, ConcatenatedGzipMembersAreOneStream) {
  const std::string data = doc(std::string(3000, 'k'));
  const std::string tar =
      entry("collections/keys.bson", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
  // The first member ends at byte 700, 188 bytes into the data of "keys" after its header of 512.
  // The empty member in the middle adds nothing and must not pass for the end.
  const std::string split = gzip(tar.substr(0, 700)) + gzip("") + gzip(tar.substr(700));
  for (const InflateBackend backend : kBackends) {
    Result<ArchiveReader> reader = openBytes(split, withBackend(backend));
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    EXPECT_EQ(collectionText(*reader, "keys").value(), data);
  }
}

// A case is an archive to refuse together with the text of the refusal. Both inflaters run through
// the same cases, so they must agree in wording too.
TEST_F(ArchiveReaderTest, RefusesDamagedAndHostileArchives) {
  const std::string data = "abc";
  const std::string good =
      entry("collections/keys.bson", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
  const std::string goodGz = gzip(good);
  std::string badCrc = goodGz;
  // A gzip member ends with a CRC and a length of four bytes each, so the byte 8 from the end is
  // the first of the CRC.
  badCrc[badCrc.size() - 8] ^= 1;
  // As GNU tar and Python's tarfile write it: zero blocks up to a 10240-byte
  // record after the end, so that the trailer is read only if the reader goes
  // on past the two blocks that end the tar stream.
  std::string recordBadCrc = gzip(good + std::string(10240 - good.size() % 10240, '\0'));
  recordBadCrc[recordBadCrc.size() - 8] ^= 1;
  // The manifest gives the right digest in capitals, put in place of the small letters at the same
  // length. Digests are compared as text, so this one is refused.
  std::string upper = manifestFor({{"keys", data}});
  const std::string digest = sha256Hex(bytesOf(data));
  std::string upperDigest = digest;
  for (char& c : upperDigest) c = static_cast<char>(std::toupper(c));
  upper.replace(upper.find(digest), digest.size(), upperDigest);

  struct Case {
    std::string what;
    std::string bytes;
    std::string message;  // the whole text, or its start and end around "..."
    // Null when the text alone identifies the refusal; the last check of the loop then still rules
    // out kErrChecksum.
    const Sentinel* sentinel = nullptr;
  };
  // Of the cuts in `good`, 514 leaves two of the three data bytes after the header of 512, and 600
  // leaves 85 bytes of padding. The extended header of 2 MiB must be refused by its size field,
  // since its data does not follow. The manifest of 67108865 bytes is one byte longer than 64 MiB.
  const Case cases[] = {
      {"empty file", "", "archive is not gzip: the file is empty"},
      // A plain tar, the likeliest slip, is named as one.
      {"plain tar", good, "archive is not gzip: it is a tar archive without compression; backup writes them gzipped"},
      {"text", "just some text\n", "archive is not gzip: it does not begin with gzip's signature (1f 8b)"},
      {"cut in the gzip header", goodGz.substr(0, 6), "archive is not gzip: unexpected end of file in the gzip header"},
      {"gzip of text", gzip(std::string(600, 't')), "read archive: invalid tar header: checksum mismatch"},
      {"no manifest", gzip(entry("collections/keys.bson", data) + entry("indexes/keys.json", "[]") + kEnd),
       "archive has no manifest.json: the archive holds no such member"},
      {"cut in a header", goodGz.substr(0, goodGz.size() / 2), "read archive: unexpected end of compressed data"},
      {"cut in member data", gzip(entry("collections/keys.bson", std::string(100000, 'x'))).substr(0, 200),
       "extract collections/keys.bson: unexpected end of compressed data"},
      {"tar cut in a header", gzip(good.substr(0, 700)), "read archive: unexpected end of the tar stream"},
      {"tar cut in data", gzip(good.substr(0, 514)), "extract collections/keys.bson: unexpected end of the tar stream"},
      {"tar cut in padding", gzip(good.substr(0, 600)), "read archive: unexpected end of the tar stream"},
      {"zero block, then data", gzip(std::string(512, '\0') + good),
       "read archive: invalid tar header: a zero block followed by data"},
      {"damaged gzip trailer", badCrc, "read archive: incorrect data check"},
      {"damaged gzip trailer after a padded record", recordBadCrc, "read archive: incorrect data check"},
      {"member absent", gzip(entry("manifest.json", manifestFor({{"keys", data}})) + kEnd),
       "archive member failed its checksum: keys is named in the manifest but absent from the archive", &kErrChecksum},
      {"member one byte longer",
       gzip(entry("collections/keys.bson", data + "d") + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd),
       "archive member failed its checksum: keys is 4 bytes, manifest says 3", &kErrChecksum},
      {"digest in upper case", gzip(entry("collections/keys.bson", data) + entry("manifest.json", upper) + kEnd),
       "archive member failed its checksum: keys checksum " + digest + ", manifest says " + upperDigest, &kErrChecksum},
      {"member only below its name",
       gzip(entry("collections/keys.bson/x", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd),
       "archive member failed its checksum: keys is named in the manifest but absent from the archive", &kErrChecksum},
      {"member a link",
       gzip(header("collections/keys.bson", 0, '2', "/etc/passwd") +
            entry("manifest.json", manifestFor({{"keys", data}})) + kEnd),
       "archive member failed its checksum: keys is named in the manifest but absent from the archive", &kErrChecksum},
      {"member named .", gzip(entry(".", data) + kEnd), "archive member \".\" escapes the extraction directory"},
      {"member named a/..", gzip(entry("a/..", data) + kEnd),
       "archive member \"a/..\" escapes the extraction directory"},
      {"manifest not JSON", gzip(entry("manifest.json", "{") + kEnd), "parse manifest.json: ..."},
      {"manifest of version 2", gzip(entry("manifest.json", "{\"format_version\": 2}") + kEnd),
       "unsupported archive format version: archive is version 2, this build reads version 1", &kErrFormatVersion},
      {"manifest with a bad name",
       gzip(entry("manifest.json", "{\"format_version\": 1, \"collections\": [{\"name\": \"a/b\"}]}") + kEnd),
       "manifest names an unusable collection...", &kErrBadCollectionName},
      {"pax header too large", gzip(header("big", 2 << 20, 'x') + kEnd),
       "read archive: invalid tar header: extended header too large"},
      {"manifest larger than any manifest", gzip(entry("manifest.json", std::string((64 << 20) + 1, ' ')) + kEnd),
       "parse manifest.json: 67108865 bytes is larger than a manifest can be (at most 67108864)"},
  };
  for (const InflateBackend backend : kBackends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (backend == InflateBackend::kIsal ? " (ISA-L)" : " (zlib)"));
      const Result<ArchiveReader> reader = openBytes(c.bytes, withBackend(backend));
      ASSERT_FALSE(reader.has_value());
      const std::string& text = reader.error().text();
      // In "parse manifest.json: ..." the part before the dots must start the text, and the part
      // after them is empty, which ends any text.
      if (const std::size_t dots = c.message.find("..."); dots != std::string::npos) {
        EXPECT_TRUE(text.starts_with(c.message.substr(0, dots))) << text;
        EXPECT_TRUE(text.ends_with(c.message.substr(dots + 3))) << text;
      } else {
        EXPECT_EQ(text, c.message);
      }
      if (c.sentinel != nullptr) {
        EXPECT_TRUE(reader.error().is(*c.sentinel));
      }
      // Damage must not pass for a failed checksum: kErrChecksum may match just where the case
      // names it.
      EXPECT_FALSE(reader.error().is(kErrChecksum) && c.sentinel != &kErrChecksum);
    }
  }
}

// A large collection checked on a walk of its own, while the pass skips its
// blocks, is checked as the pass would check it in line: the same findings,
// and for every fault in or around it the same refusal, word for word.
TEST_F(ArchiveReaderTest, ChecksALargeCollectionBesideThePassAsInLine) {
  constexpr std::size_t kBlock = GzipWriter::kBlockSize;
  // Makes documents of 3013 bytes and up, each one byte longer than the one before until the sizes
  // start again after 1500. Seeds run on from `seed`, so calls whose ranges do not meet give
  // different contents.
  const auto documents = [](std::size_t count, std::uint32_t seed) {
    std::string all;
    for (std::uint32_t i = 0; i < count; ++i) all += randomDoc(3000 + i % 1500, seed + i);
    return all;
  };
  const std::string first = doc("first");
  const std::string big = documents(1100, 1000), after = documents(300, 9000);
  // The document halfway through `big`, its only element of a type no
  // server knows.
  std::string refused = big;
  // The loop steps from document to document by their length fields while the next one still
  // starts in the first half, and so ends at the document that holds the middle byte.
  std::size_t halfway = 0;
  while (halfway + littleEndian32(refused, halfway) <= refused.size() / 2) halfway += littleEndian32(refused, halfway);
  // Byte 4, just after the document's length, is the type of its first element. The lengths stay
  // as they are, so the documents around it are still found.
  refused[halfway + 4] = 0x20;
  // As many documents as in `big`, of the same sizes but from other seeds: size and count agree
  // with its manifest entry, and the digest differs.
  const std::string older = documents(1100, 5000);
  // The manifest is given apart from the members, so that the two can disagree and a name can come
  // twice.
  const auto tarOf = [&](std::initializer_list<std::pair<std::string, std::string>> members,
                         const std::string& manifest) {
    std::string tar;
    for (const auto& [name, data] : members) tar += entry(collectionMember(name), data);
    return tar + entry("manifest.json", manifest) + kEnd;
  };
  const std::string manifest = manifestFor({{"first", first}, {"big", big}, {"after", after}});
  const std::string tar = tarOf({{"first", first}, {"big", big}, {"after", after}}, manifest);
  const std::string archive = inBlocks(tar);
  std::vector<std::size_t> starts;  // of each member, by the size fields
  for (std::size_t at = 0; at < archive.size(); at += littleEndian32(archive, at + 16)) starts.push_back(at);
  const std::size_t bigStarts = tar.find(big), bigEnds = bigStarts + big.size();
  // Dividing the start of `big` by the block size gives the member it begins in; one more is the
  // first member that holds nothing but `big`. bigEnds is one past its last byte, hence the - 1.
  const std::size_t inside = bigStarts / kBlock + 1, last = (bigEnds - 1) / kBlock;
  // Two whole members are needed, `inside` and the one after it, for the swap and for the cut
  // between them.
  ASSERT_LT(inside + 1, last) << "big spans several whole members";
  // The CRC stands 8 bytes before the member's end, which is where the next one starts or, for the
  // last, where the archive ends.
  const auto crcWrong = [&](std::size_t member) {
    std::string bytes = archive;
    bytes[(member + 1 < starts.size() ? starts[member + 1] : archive.size()) - 8] ^= 1;
    return bytes;
  };
  // Each of the two members stays whole, with a right CRC; what is wrong is the order of the data
  // they hold.
  const std::string swapped =
      archive.substr(0, starts[inside]) + archive.substr(starts[inside + 1], starts[inside + 2] - starts[inside + 1]) +
      archive.substr(starts[inside], starts[inside + 1] - starts[inside]) + archive.substr(starts[inside + 2]);

  struct Case {
    std::string what, bytes;
  };
  const Case cases[] = {
      {"unchanged", archive},
      {"a member inside it with a wrong CRC", crcWrong(inside)},
      {"the member of its last byte with a wrong CRC", crcWrong(last)},
      {"the member after that with a wrong CRC", crcWrong(last + 1)},
      {"two members inside it swapped", swapped},
      {"cut inside it", archive.substr(0, starts[inside] + 1000)},
      {"cut at a member inside it", archive.substr(0, starts[inside + 1])},
      {"a document no server takes",
       inBlocks(tarOf({{"first", first}, {"big", refused}, {"after", after}},
                      manifestFor({{"first", first}, {"big", refused}, {"after", after}})))},
      {"a checksum that does not match",
       inBlocks(tarOf({{"first", first}, {"big", older}, {"after", after}}, manifest))},
      {"a later copy that wins",
       inBlocks(tarOf({{"big", older}, {"first", first}, {"big", big}, {"after", after}}, manifest))},
      {"an earlier copy that wins",
       inBlocks(tarOf({{"big", big}, {"first", first}, {"big", older}, {"after", after}}, manifest))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the highest threshold no member is checked on a walk of its own. The other options are
    // a copy that differs in the threshold alone, so a difference in the results comes from there.
    OpenOptions inLine;
    inLine.readAgain = false;
    inLine.threads = 4;
    inLine.checkBesideFrom = UINT64_MAX;
    OpenOptions beside = inLine;
    beside.checkBesideFrom = kBlock;
    const Result<ArchiveReader> expected = openBytes(c.bytes, inLine);
    const Result<ArchiveReader> found = openBytes(c.bytes, beside);
    // The text after << is evaluated when the assertion fails; then exactly one of the two holds
    // an error, and that one is picked.
    ASSERT_EQ(found.has_value(), expected.has_value()) << (found ? expected.error() : found.error()).text();
    if (expected) {
      EXPECT_EQ(found->members(), expected->members());
      EXPECT_EQ(found->manifest().collections.value().size(), 3u);
      ASSERT_TRUE(found->largestDocument() && expected->largestDocument());
      EXPECT_EQ(found->largestDocument()->collection, expected->largestDocument()->collection);
      EXPECT_EQ(found->largestDocument()->document, expected->largestDocument()->document);
      EXPECT_EQ(found->largestDocument()->bytes, expected->largestDocument()->bytes);
    } else {
      EXPECT_EQ(found.error().text(), expected.error().text());
      EXPECT_EQ(found.error().is(kErrChecksum), expected.error().is(kErrChecksum));
      EXPECT_EQ(found.error().is(kErrWouldNotRestore), expected.error().is(kErrWouldNotRestore));
    }
  }
}

// Two members checked on walks of their own that both fail: the refusal
// names both, not only the first.
TEST_F(ArchiveReaderTest, KeepsEveryFailureOfTheChecksBesideThePass) {
  constexpr std::size_t kBlock = GzipWriter::kBlockSize;
  const auto documents = [](std::size_t count, std::uint32_t seed) {
    std::string all;
    for (std::uint32_t i = 0; i < count; ++i) all += randomDoc(3000 + i % 1500, seed + i);
    return all;
  };
  // Each longer than the members the pass's inflaters take in flight, which
  // it reads before it skips.
  const std::string one = documents(2200, 1000), two = documents(2200, 5000);
  const std::string tar = entry(collectionMember("one"), one) + entry(collectionMember("two"), two) +
                          entry("manifest.json", manifestFor({{"one", one}, {"two", two}})) + kEnd;
  std::string archive = inBlocks(tar);
  std::vector<std::size_t> starts;  // of each member, by the size fields
  for (std::size_t at = 0; at < archive.size(); at += littleEndian32(archive, at + 16)) starts.push_back(at);
  // The CRC made wrong of the last member wholly inside each collection's
  // data, past what the pass's inflaters read ahead before it skips.
  for (const std::string* data : {&one, &two}) {
    // Found by its first bytes: a search for all of it costs minutes under
    // ThreadSanitizer, which reads the whole span of every comparison.
    const std::size_t inside = (tar.find(data->substr(0, 512)) + data->size()) / kBlock - 1;
    // starts[inside + 1] is where member `inside` ends, and its CRC begins 8 bytes before that.
    // One wrong CRC in each collection gives two failures that do not depend on each other.
    archive[starts[inside + 1] - 8] ^= 1;
  }
  OpenOptions options;
  options.readAgain = false;
  options.threads = 2;
  options.checkBesideFrom = kBlock;
  const Result<ArchiveReader> found = openBytes(archive, options);
  ASSERT_FALSE(found);
  // The texts stand in archive order, whichever walk failed first.
  EXPECT_EQ(found.error().text(),
            "extract collections/one.bson: incorrect data check; extract collections/two.bson: incorrect data check");
  // The second failure hangs on the first as its cause, so it can be looked at as an error of its
  // own.
  ASSERT_NE(found.error().cause(), nullptr);
  EXPECT_EQ(found.error().cause()->text(), "extract collections/two.bson: incorrect data check");
}

TEST_F(ArchiveReaderTest, MissingOrUnreadableArchiveFile) {
  const fs::path missing = files_.path() / "missing.tar.gz";
  EXPECT_EQ(ArchiveReader::open(missing).error().text(),
            "open archive: open " + missing.string() + ": No such file or directory");
  // A directory can be opened for reading; it is the read that fails, so the text says "read", not
  // "open".
  EXPECT_EQ(ArchiveReader::open(files_.path()).error().text(), "read " + files_.path().string() + ": Is a directory")
      << "an error of the file is no format error";
}

}  // namespace
}  // namespace kelvane::backup
