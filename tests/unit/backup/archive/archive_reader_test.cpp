#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "backup/archive.h"
#include "backup/archive/extraction.h"
#include "support/sha256.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

namespace fs = std::filesystem;
using testing::MemorySink;
using testing::TempDir;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string gzip(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A tar header built field by field, independently of the program's codec.
std::string header(std::string_view name, std::size_t size, char type = '0', std::string_view link = "") {
  std::string block(512, '\0');
  const auto put = [&block](std::size_t offset, std::string_view text) { block.replace(offset, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char number[13];
  std::snprintf(number, sizeof number, "%011zo", size);
  put(124, number);
  put(136, "14760503562");
  block[156] = type;
  put(157, link);
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  put(148, "        ");
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  std::snprintf(number, sizeof number, "%06o", sum);
  put(148, std::string_view(number, 7));
  return block;
}

std::string padded(std::string_view data) {
  std::string out(data);
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string entry(std::string_view name, std::string_view data) { return header(name, data.size()) + padded(data); }

// A regular entry whose name travels in a pax "path" record.
std::string paxEntry(std::string_view path, std::string_view data) {
  const std::string body = " path=" + std::string(path) + "\n";
  std::size_t length = body.size() + std::to_string(body.size()).size();
  length = body.size() + std::to_string(length).size();
  const std::string record = std::to_string(length) + body;
  return header("PaxHeaders.0/entry", record.size(), 'x') + padded(record) + entry("entry", data);
}

std::string deepPath(std::size_t levels) {
  std::string path;
  for (std::size_t i = 0; i < levels; ++i) path += "d/";
  return path + "leaf";
}

const std::string kEnd(1024, '\0');

std::string manifestFor(std::initializer_list<std::pair<std::string, std::string>> collections) {
  std::string json = "{\"format_version\": 1, \"collections\": [";
  bool first = true;
  for (const auto& [name, data] : collections) {
    json += (first ? "" : ",") + std::string("{\"name\": \"") + name +
            "\", \"documents\": 1, \"bytes\": " + std::to_string(data.size()) + ", \"sha256\": \"" +
            sha256Hex(bytesOf(data)) + "\"}";
    first = false;
  }
  return json + "], \"excluded\": []}";
}

// Every test unpacks into a temporary directory of its own, so that it can
// see what an open leaves behind.
class ArchiveReader : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) savedTmpdir_ = old;
    setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedTmpdir_) {
      setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  fs::path archiveOf(std::string_view bytes) {
    const fs::path path = files_.path() / ("archive" + std::to_string(++count_) + ".tar.gz");
    testing::writeFile(path, bytes);
    return path;
  }
  std::vector<fs::path> leftovers() const { return {fs::directory_iterator(temp_.path()), fs::directory_iterator()}; }
  static std::set<std::string> filesUnder(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
      out.insert(item.path().lexically_relative(dir).string() + (item.is_directory() ? "/" : ""));
    }
    return out;
  }

  TempDir temp_;
  TempDir files_;

 private:
  std::optional<std::string> savedTmpdir_;
  int count_ = 0;
};

TEST_F(ArchiveReader, OpensWhatTheWriterWrote) {
  const std::string longName(90, 'l');
  const std::string nonAscii = "caf\xc3\xa9";
  MemorySink sink;
  Writer writer(sink);
  std::vector<CollectionEntry> entries;
  for (const std::string& name : {std::string("keys"), longName, nonAscii, std::string(120, 'p')}) {
    DocumentBuffer documents;
    documents.append(bytesOf("document of " + name));
    entries.push_back(writer.writeCollection(name, documents).value());
  }
  ASSERT_TRUE(writer.writeIndexes("keys", "[{\"v\": 2}]"));
  ASSERT_TRUE(writer.writeIndexes(longName, ""));
  Manifest manifest;
  manifest.formatVersion = 1;
  manifest.collections = entries;
  ASSERT_TRUE(writer.close(manifest));

  Result<Reader> reader = Reader::open(archiveOf(textOf(sink.data)));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->manifest().collections, manifest.collections);
  for (const CollectionEntry& e : entries) {
    Result<MemberFile> file = reader->openCollection(e.name);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    EXPECT_EQ(textOf(file->readAll().value()), "document of " + e.name);
  }
  EXPECT_EQ(reader->indexesJson("keys").value(), "[{\"v\": 2}]");
  EXPECT_EQ(reader->indexesJson(longName).value(), "") << "an empty index member is empty content";
  EXPECT_EQ(reader->indexesJson(nonAscii).value(), std::nullopt) << "no index member is no content";
  EXPECT_FALSE(reader->openCollection("nothing").has_value());

  const fs::path dir = reader->directory();
  EXPECT_EQ(dir.parent_path(), temp_.path());
  EXPECT_TRUE(
      std::regex_match(dir.filename().string(), std::regex("kelvane-restore-[1-9][0-9]{0,9}|kelvane-restore-0")));
  struct stat info {};
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "collections").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "collections" / "keys.bson").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Result<Reader> second = Reader::open(archiveOf(textOf(sink.data)));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->directory(), dir);
  EXPECT_TRUE(second->close());

  EXPECT_TRUE(reader->close());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(reader->close()) << "a second close succeeds";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveReader, DestructorRemovesTheDirectory) {
  const std::string tar = entry("manifest.json", manifestFor({})) + kEnd;
  {
    Result<Reader> reader = Reader::open(archiveOf(gzip(tar)));
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    Reader moved(std::move(*reader));
    EXPECT_FALSE(leftovers().empty());
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveReader, MemberFileReadsOnFromWhereItStands) {
  const std::string data(100000, 'd');
  const std::string tar = entry("collections/keys.bson", "0123" + data) +
                          entry("manifest.json", manifestFor({{"keys", "0123" + data}})) + kEnd;
  Result<Reader> reader = Reader::open(archiveOf(gzip(tar)));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  Result<MemberFile> file = reader->openCollection("keys");
  ASSERT_TRUE(file.has_value());
  std::uint8_t head[4];
  ASSERT_EQ(file->read(head).value(), 4u);
  EXPECT_EQ(textOf(file->readAll().value()), data);
  EXPECT_TRUE(file->readAll().value().empty());
}

TEST_F(ArchiveReader, ForeignEntriesCreateNothing) {
  const std::string data = "the keys";
  const std::string tar = header("collections/", 0, '5') + header("collections/link.bson", 0, '2', "/etc/passwd") +
                          header("collections/hard.bson", 0, '1', "manifest.json") + header("fifo", 0, '6') +
                          header("dir-by-slash/", 0, '\0') + header("global", 12, 'g') + padded("11 path=zz\n") +
                          header("contiguous", 3, '7') + padded("abc") + entry("collections/keys.bson", data) +
                          header("legacy-regular", 2, '\0') + padded("ok") +
                          entry("extra/not-in-manifest.txt", "ignored") +
                          entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
  Result<Reader> reader = Reader::open(archiveOf(gzip(tar)));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(filesUnder(reader->directory()),
            (std::set<std::string>{"collections/", "collections/keys.bson", "legacy-regular", "extra/",
                                   "extra/not-in-manifest.txt", "manifest.json"}));
}

TEST_F(ArchiveReader, NamesAreConfinedToTheDirectory) {
  const std::string data = "keys data";
  const std::string tar = entry("../../escaped", "x") + entry("/etc/absolute", "y") +
                          entry("./collections//keys.bson", data) +
                          entry("/manifest.json", manifestFor({{"keys", data}})) + kEnd;
  Result<Reader> reader = Reader::open(archiveOf(gzip(tar)));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(filesUnder(reader->directory()), (std::set<std::string>{"escaped", "etc/", "etc/absolute", "collections/",
                                                                    "collections/keys.bson", "manifest.json"}));
}

TEST_F(ArchiveReader, LaterCopyOfAMemberWins) {
  const std::string tar = entry("collections/keys.bson", "first copy") + entry("collections/keys.bson", "second") +
                          entry("manifest.json", manifestFor({{"keys", "second"}})) + kEnd;
  Result<Reader> reader = Reader::open(archiveOf(gzip(tar)));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(textOf(reader->openCollection("keys")->readAll().value()), "second");

  const std::string stale = entry("collections/keys.bson", "second") + entry("collections/keys.bson", "first copy") +
                            entry("manifest.json", manifestFor({{"keys", "second"}})) + kEnd;
  EXPECT_TRUE(Reader::open(archiveOf(gzip(stale))).error().is(kErrChecksum));
}

TEST_F(ArchiveReader, TarStreamMayEndThreeWays) {
  const std::string body = entry("collections/keys.bson", "k") + entry("manifest.json", manifestFor({{"keys", "k"}}));
  const std::string unpaddedLast =
      entry("collections/keys.bson", "k") + header("manifest.json", manifestFor({}).size()) + manifestFor({});
  for (const std::string& tar :
       {body + kEnd, body + kEnd.substr(512), body, body + kEnd + "trailing junk", unpaddedLast}) {
    Result<Reader> reader = Reader::open(archiveOf(gzip(tar)));
    EXPECT_TRUE(reader.has_value()) << reader.error().text();
  }
}

TEST_F(ArchiveReader, ConcatenatedGzipMembersAreOneStream) {
  const std::string tar = entry("collections/keys.bson", std::string(3000, 'k')) +
                          entry("manifest.json", manifestFor({{"keys", std::string(3000, 'k')}})) + kEnd;
  const std::string split = gzip(tar.substr(0, 700)) + gzip("") + gzip(tar.substr(700));
  Result<Reader> reader = Reader::open(archiveOf(split));
  EXPECT_TRUE(reader.has_value()) << reader.error().text();
}

TEST_F(ArchiveReader, RefusesDamagedAndHostileArchives) {
  const std::string data = "abc";
  const std::string good =
      entry("collections/keys.bson", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd;
  const std::string goodGz = gzip(good);
  std::string badCrc = goodGz;
  badCrc[badCrc.size() - 8] ^= 1;
  std::string upper = manifestFor({{"keys", data}});
  const std::string digest = sha256Hex(bytesOf(data));
  std::string upperDigest = digest;
  for (char& c : upperDigest) c = static_cast<char>(std::toupper(c));
  upper.replace(upper.find(digest), digest.size(), upperDigest);

  struct Case {
    std::string what;
    std::string bytes;
    std::string message;  // the whole text, or its start and end around "..."
    const Sentinel* sentinel = nullptr;
  };
  const Case cases[] = {
      {"empty file", "", "archive is not gzip: the file is empty"},
      {"plain tar", good, "archive is not gzip: incorrect header check"},
      {"text", "just some text\n", "archive is not gzip: incorrect header check"},
      {"cut in the gzip header", goodGz.substr(0, 6), "archive is not gzip: unexpected end of file in the gzip header"},
      {"gzip of text", gzip(std::string(600, 't')), "read archive: invalid tar header: checksum mismatch"},
      {"no manifest", gzip(entry("collections/keys.bson", data) + entry("indexes/keys.json", "[]") + kEnd),
       "archive has no manifest.json: open ..."},
      {"cut in a header", goodGz.substr(0, goodGz.size() / 2), "read archive: unexpected end of compressed data"},
      {"cut in member data", gzip(entry("collections/keys.bson", std::string(100000, 'x'))).substr(0, 200),
       "extract collections/keys.bson: unexpected end of compressed data"},
      {"tar cut in a header", gzip(good.substr(0, 700)), "read archive: unexpected end of the tar stream"},
      {"tar cut in data", gzip(good.substr(0, 514)), "extract collections/keys.bson: unexpected end of the tar stream"},
      {"tar cut in padding", gzip(good.substr(0, 600)), "read archive: unexpected end of the tar stream"},
      {"zero block, then data", gzip(std::string(512, '\0') + good),
       "read archive: invalid tar header: a zero block followed by data"},
      {"damaged gzip trailer", badCrc, "read archive: incorrect data check"},
      {"member absent", gzip(entry("manifest.json", manifestFor({{"keys", data}})) + kEnd),
       "archive member failed its checksum: keys is named in the manifest but absent from the archive", &kErrChecksum},
      {"member one byte longer",
       gzip(entry("collections/keys.bson", data + "d") + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd),
       "archive member failed its checksum: keys is 4 bytes, manifest says 3", &kErrChecksum},
      {"digest in upper case", gzip(entry("collections/keys.bson", data) + entry("manifest.json", upper) + kEnd),
       "archive member failed its checksum: keys checksum " + digest + ", manifest says " + upperDigest, &kErrChecksum},
      {"member is a directory",
       gzip(entry("collections/keys.bson/x", data) + entry("manifest.json", manifestFor({{"keys", data}})) + kEnd),
       "read keys: read ..."},
      {"member named .", gzip(entry(".", data) + kEnd), "archive member \".\" escapes the extraction directory"},
      {"member named a/..", gzip(entry("a/..", data) + kEnd),
       "archive member \"a/..\" escapes the extraction directory"},
      {"file where a directory must go", gzip(entry("collections", data) + entry("collections/keys.bson", data) + kEnd),
       "mkdir: mkdir ..."},
      {"directory where a file must go", gzip(entry("a/b", data) + entry("a", data) + kEnd), "create a: open ..."},
      {"manifest not JSON", gzip(entry("manifest.json", "{") + kEnd), "parse manifest.json: ..."},
      {"manifest of version 2", gzip(entry("manifest.json", "{\"format_version\": 2}") + kEnd),
       "unsupported archive format version: archive is version 2, this build reads version 1", &kErrFormatVersion},
      {"manifest with a bad name",
       gzip(entry("manifest.json", "{\"format_version\": 1, \"collections\": [{\"name\": \"a/b\"}]}") + kEnd),
       "manifest names an unusable collection...", &kErrBadCollectionName},
      {"pax name beyond the system's path length", gzip(paxEntry(deepPath(2100), data) + kEnd),
       "mkdir: mkdir ...: File name too long"},
      {"pax header too large", gzip(header("big", 2 << 20, 'x') + kEnd),
       "read archive: invalid tar header: extended header too large"},
      {"manifest larger than any manifest", gzip(entry("manifest.json", std::string((64 << 20) + 1, ' ')) + kEnd),
       "parse manifest.json: 67108865 bytes is larger than a manifest can be (at most 67108864)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<Reader> reader = Reader::open(archiveOf(c.bytes));
    ASSERT_FALSE(reader.has_value());
    const std::string& text = reader.error().text();
    if (const std::size_t dots = c.message.find("..."); dots != std::string::npos) {
      EXPECT_TRUE(text.starts_with(c.message.substr(0, dots))) << text;
      EXPECT_TRUE(text.ends_with(c.message.substr(dots + 3))) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(reader.error().is(*c.sentinel));
    }
    EXPECT_FALSE(reader.error().is(kErrChecksum) && c.sentinel != &kErrChecksum);
    EXPECT_TRUE(leftovers().empty()) << "a failed open leaves no directory behind";
  }
}

// Deep trees are removed without a descriptor per level, so that even a
// small descriptor limit leaves nothing behind.
TEST_F(ArchiveReader, DeepTreeIsRemovedUnderASmallDescriptorLimit) {
  const std::string tar = paxEntry(deepPath(1900), "x") + entry("manifest.json", manifestFor({})) + kEnd;
  Result<Reader> reader = Reader::open(archiveOf(gzip(tar)));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  const Status closed = reader->close();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_TRUE(leftovers().empty());
}

// The hooks see the directory before anything is written there and every
// step of the file; a stop part way fails as kErrInterrupted itself, however
// deep in the extraction it came, and leaves nothing behind.
TEST_F(ArchiveReader, OpenReportsItsScratchAndProgressAndStopsWhenAsked) {
  std::string big(3 << 20, 'x');
  const std::string tar = entry("collections/a.bson", big) + entry("manifest.json", manifestFor({{"a", big}})) + kEnd;
  const fs::path archive = archiveOf(gzip(tar));
  const std::uint64_t size = fs::file_size(archive);
  for (const int stopAfter : {-1, 0, 1, 3}) {
    std::vector<fs::path> scratch;
    std::vector<std::uint64_t> progress;
    int asked = 0;
    OpenOptions options;
    options.onScratch = [&](const fs::path& path) {
      EXPECT_TRUE(fs::is_empty(path)) << "reported after something was written";
      scratch.push_back(path);
    };
    options.onProgress = [&](std::uint64_t bytes) { progress.push_back(bytes); };
    options.stopRequested = [&] { return stopAfter >= 0 && asked++ >= stopAfter; };
    const Result<Reader> reader = Reader::open(archive, options);
    ASSERT_EQ(scratch.size(), 1u) << stopAfter;
    if (stopAfter < 0) {
      ASSERT_TRUE(reader.has_value()) << reader.error().text();
      EXPECT_EQ(reader->directory(), scratch.front());
      EXPECT_TRUE(std::ranges::is_sorted(progress));
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), size) << "the whole file is read";
    } else {
      ASSERT_FALSE(reader.has_value()) << stopAfter;
      EXPECT_TRUE(reader.error().is(kErrInterrupted)) << reader.error().text();
      EXPECT_EQ(reader.error().text(), "interrupted");
      EXPECT_FALSE(fs::exists(scratch.front()));
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveReader, MissingArchiveFile) {
  const fs::path missing = files_.path() / "missing.tar.gz";
  const Result<Reader> reader = Reader::open(missing);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().text(), "open archive: open " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveReader, UnusableTemporaryDirectory) {
  setenv("TMPDIR", (files_.path() / "no-such-dir").c_str(), 1);
  const Result<Reader> reader = Reader::open(archiveOf(gzip(entry("manifest.json", manifestFor({})) + kEnd)));
  ASSERT_FALSE(reader.has_value());
  EXPECT_TRUE(reader.error().text().starts_with("temp dir: ")) << reader.error().text();
}

// A variable set to nothing is passed over, as mktemp passes it over,
// instead of failing every open.
TEST_F(ArchiveReader, EmptyTemporaryDirectoryVariableIsPassedOver) {
  const char* oldTmp = std::getenv("TMP");
  const std::optional<std::string> savedTmp = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
  setenv("TMPDIR", "", 1);
  setenv("TMP", temp_.path().c_str(), 1);
  Result<Reader> reader = Reader::open(archiveOf(gzip(entry("manifest.json", manifestFor({})) + kEnd)));
  if (savedTmp) {
    setenv("TMP", savedTmp->c_str(), 1);
  } else {
    unsetenv("TMP");
  }
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->directory().parent_path(), temp_.path());
}

}  // namespace
}  // namespace kelvane::backup
