#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/archive/spilling_buffer.h"
#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "mongo/handles.h"
#include "support/tar_fixture.h"
#include "support/test_support.h"

// Archives frozen under tests/data/: those of other tools are read as they
// are, and this writer's is written again and compared, so that a change in
// the reader, the writer or a tool's output shows against bytes that stay.
namespace kelvane::backup {
namespace {

using testing::gunzip;
using testing::MemorySink;
using testing::TempDir;

const std::filesystem::path kData = KELVANE_TEST_DATA_DIR;

const std::string kLong(120, 'p');  // past the USTAR name fields: a pax path or a GNU long name
const std::string kSplit(90, 's');  // fits the USTAR prefix and name fields
const std::string kNonAscii = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac";

// {"name": "value"}, the one document of every collection of the foreign archives.
const std::string kDocument("\x15\x00\x00\x00\x02name\x00\x06\x00\x00\x00value\x00\x00", 21);

std::string readAll(ByteSource& source) {
  std::string out;
  std::vector<std::uint8_t> piece(4096);
  for (;;) {
    const Result<std::size_t> got = source.read(piece);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
}

// What the reader makes of an archive: each member it files, with its bytes.
std::map<std::string, std::string> membersRead(ArchiveReader& reader) {
  std::map<std::string, std::string> out;
  for (const auto& [path, size] : reader.members()) out[path] = std::string(size, '?');
  for (const CollectionEntry& entry : *reader.manifest().collections) {
    Result<std::unique_ptr<ByteSource>> stream = reader.openCollection(entry.name);
    EXPECT_TRUE(stream.has_value()) << stream.error().text();
    if (stream) out[collectionMember(entry.name)] = readAll(**stream);
  }
  for (const auto& [path, content] : out) {
    if (!path.starts_with("indexes/")) continue;
    const std::string name = path.substr(8, path.size() - 8 - 5);
    const Result<std::optional<std::string>> json = reader.indexesJson(name);
    EXPECT_TRUE(json.has_value() && json->has_value()) << path;
    if (json && *json) out[path] = **json;
  }
  return out;
}

TEST(GoldenArchives, TheReaderOpensWhatOtherToolsWrote) {
  const struct {
    const char* file;
    std::vector<std::string> names;
  } cases[] = {
      {"gnu-tar.tar.gz", {"keys", kLong, kNonAscii}},        {"gnu-tar-posix.tar.gz", {"keys", kLong, kNonAscii}},
      {"bsdtar.tar.gz", {"keys", kLong, kNonAscii}},         {"bsdtar-ustar.tar.gz", {"keys", kSplit, kNonAscii}},
      {"python-tarfile.tar.gz", {"keys", kLong, kNonAscii}}, {"pax-heavy.tar.gz", {"keys", kLong, kNonAscii}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result<ArchiveReader> reader = ArchiveReader::open(kData / c.file);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    std::map<std::string, std::string> expected{{"indexes/keys.json", "[]"}};
    for (const std::string& name : c.names) expected[collectionMember(name)] = kDocument;
    std::map<std::string, std::string> read = membersRead(*reader);
    ASSERT_TRUE(read.contains("manifest.json"));
    read.erase("manifest.json");
    // Directories and the symbolic link are passed over; the pax-heavy
    // archive's index member is filed under its path record, not its name.
    EXPECT_EQ(read, expected);
    ASSERT_TRUE(reader->close());
  }
}

// The writer's archive, as its test writes it again.
Result<std::vector<std::uint8_t>> writeGolden(unsigned threads) {
  const TempDir scratch;
  MemorySink sink;
  ArchiveWriter writer(sink, threads);
  struct Collection {
    std::string name;
    std::vector<std::string> documents;
    std::string options;  // none when empty
  };
  const std::string one("\x0e\x00\x00\x00\x10_id\x00\x01\x00\x00\x00\x00", 14);
  const std::string two("\x0e\x00\x00\x00\x10_id\x00\x02\x00\x00\x00\x00", 14);
  const std::vector<Collection> collections = {
      {kNonAscii, {one}, ""},
      {"empty", {}, ""},
      {"keys", {one, two}, "{ \"capped\" : true, \"size\" : 4096 }"},
      {kLong, {two}, ""},
  };
  Manifest manifest;
  manifest.formatVersion = kFormatVersion;
  manifest.createdAt = Timestamp{1767225600, 0, 0};
  manifest.kelvaneVersion = "v0.2.0";
  manifest.hostname = "golden";
  manifest.mongodb = "control";
  manifest.mongoServerVersion = "7.0.14";
  manifest.keyFingerprint = std::string(64, 'f');
  manifest.collections.emplace();
  manifest.excluded = std::vector<std::string>{"audit"};
  manifest.views = std::vector<std::string>{"recent"};
  for (const Collection& c : collections) {
    if (!c.options.empty()) {
      if (Status s = writer.writeOptions(c.name, c.options); !s) return fail(s.error());
    }
    SpillingBuffer documents(scratch.path());
    for (const std::string& d : c.documents) {
      if (Status s = documents.append(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())); !s)
        return fail(s.error());
    }
    const Result<CollectionEntry> entry = writer.writeCollection(c.name, documents);
    if (!entry) return fail(entry.error());
    manifest.collections->push_back(*entry);
    if (Status s = writer.writeIndexes(c.name, "[{ \"v\" : 2, \"key\" : { \"_id\" : 1 }, \"name\" : \"_id_\" }]"); !s)
      return fail(s.error());
  }
  if (Status s = writer.writeOptions("recent", "{ \"viewOn\" : \"keys\", \"pipeline\" : [ { \"$limit\" : 1 } ] }"); !s)
    return fail(s.error());
  if (Status s = writer.close(manifest); !s) return fail(s.error());
  return sink.data;
}

// The writer stamps each member with the time it wrote it: that field, and
// the header checksum over it, are blanked in every header block; every
// other byte of the stream counts.
std::string withoutTimes(std::string tar) {
  std::size_t at = 0;
  while (at + 512 <= tar.size() && tar.compare(at, 512, std::string(512, '\0')) != 0) {
    const std::size_t size = std::stoull(tar.substr(at + 124, 12), nullptr, 8);
    tar.replace(at + 136, 12, 12, 'T');
    tar.replace(at + 148, 8, 8, 'C');
    at += 512 + (size + 511) / 512 * 512;
  }
  return tar;
}

TEST(GoldenArchives, TheWriterWritesItsArchiveAgainByteForByte) {
  const std::filesystem::path golden = kData / "writer-v1.tar.gz";
  const Result<std::vector<std::uint8_t>> written = writeGolden(1);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  if (std::getenv("KELVANE_UPDATE_GOLDEN") != nullptr) testing::writeFile(golden, *written);

  const std::vector<std::uint8_t> frozen = testing::readFile(golden);
  ASSERT_GE(frozen.size(), 18u);
  const std::optional<std::string> frozenTar = gunzip(frozen);
  ASSERT_TRUE(frozenTar.has_value());
  // The DEFLATE encoding between is the compression library's to choose;
  // the gzip header and the tar stream are the writer's.
  EXPECT_TRUE(std::equal(frozen.begin(), frozen.begin() + 10, written->begin()));
  const std::optional<std::string> writtenTar = gunzip(*written);
  ASSERT_TRUE(writtenTar.has_value());
  EXPECT_EQ(withoutTimes(*writtenTar), withoutTimes(*frozenTar))
      << "the writer's bytes changed: if on purpose, rerun with KELVANE_UPDATE_GOLDEN=1 and say why";

  // However many threads compress it, the tar stream is the same.
  const Result<std::vector<std::uint8_t>> threaded = writeGolden(4);
  ASSERT_TRUE(threaded.has_value()) << threaded.error().text();
  const std::optional<std::string> threadedTar = gunzip(*threaded);
  ASSERT_TRUE(threadedTar.has_value());
  EXPECT_EQ(withoutTimes(*threadedTar), withoutTimes(*frozenTar));

  // And the reader opens the frozen archive as written.
  Result<ArchiveReader> reader = ArchiveReader::open(golden);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  const std::map<std::string, std::string> read = membersRead(*reader);
  EXPECT_EQ(read.at(collectionMember("keys")), std::string("\x0e\x00\x00\x00\x10_id\x00\x01\x00\x00\x00\x00", 14) +
                                                   std::string("\x0e\x00\x00\x00\x10_id\x00\x02\x00\x00\x00\x00", 14));
  EXPECT_EQ(read.at(collectionMember("empty")), "");
  // The view's definition as the checking pass parsed it for create.
  const bson_t* recent = reader->createOptions("recent");
  ASSERT_NE(recent, nullptr);
  const mongo::StringPtr recentJson(bson_as_relaxed_extended_json(recent, nullptr));
  EXPECT_STREQ(recentJson.get(), "{ \"viewOn\" : \"keys\", \"pipeline\" : [ { \"$limit\" : 1 } ] }");
  EXPECT_EQ(reader->manifest().views, std::vector<std::string>{"recent"});
  std::vector<std::string> paths;
  for (const auto& [path, content] : read) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{collectionMember(kNonAscii), collectionMember("empty"),
                                             collectionMember("keys"), collectionMember(kLong), indexMember(kNonAscii),
                                             indexMember("empty"), indexMember("keys"), indexMember(kLong),
                                             "manifest.json", optionsMember("keys"), optionsMember("recent")}));
}

}  // namespace
}  // namespace kelvane::backup
