// Throughput of the archive writer and reader on one synthetic collection,
// beside tar + gzip -6 and tar -xzf + sha256sum on the same bytes.
//
//   archive_throughput WORK_DIR [MEGABYTES]
//
// MB/s counts uncompressed bytes (10^6 a megabyte), wall-clock time.
//
// bench/bench.py drives the writer alone through a second form, which loads
// collection members (NAME.bson, documents back to back) from a directory,
// writes them as one archive and prints one JSON line with the time the
// writing took, loading and hashing excluded:
//
//   archive_throughput --write MEMBERS_DIR ARCHIVE [THREADS [LEVEL [single]]]
//
// at gzip's LEVEL (default 6), in blocks or, with "single", as one stream.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "backup/archive/spilling_buffer.h"
#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "backup/fingerprint.h"
#include "mongo/handles.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvane;
using Clock = std::chrono::steady_clock;

class FileSink : public ByteSink {
 public:
  explicit FileSink(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
  ~FileSink() override { (void)::close(fd_); }
  Status write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) return fail("write failed");
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// Documents shaped like a control plane's: a few fixed field names, an id,
// a timestamp, and a payload of random hexadecimal (compressible about 2:1).
backup::DocumentBuffer syntheticCollection(std::size_t megabytes) {
  std::mt19937_64 random(42);
  backup::DocumentBuffer documents;
  const std::size_t target = megabytes * 1000 * 1000;
  std::string payload(900, '0');
  std::size_t total = 0;
  while (total < target) {
    for (char& c : payload) c = "0123456789abcdef"[random() & 15];
    mongo::Document document;
    BSON_APPEND_UTF8(document.get(), "name", "kelvane-secret");
    BSON_APPEND_DATE_TIME(document.get(), "created", static_cast<std::int64_t>(random() >> 24));
    bson_append_utf8(document.get(), "payload", -1, payload.data(), static_cast<int>(payload.size()));
    documents.append(std::span(bson_get_data(document.get()), document.get()->len));
    total += document.get()->len;
  }
  return documents;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* what, std::size_t bytes, double seconds) {
  std::printf("%-34s %8.2f s %9.1f MB/s\n", what, seconds, static_cast<double>(bytes) / 1e6 / seconds);
}

double timeShell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    (void)std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return secondsSince(start);
}

struct Member {
  std::string name;
  backup::DocumentBuffer documents;
};

std::vector<Member> loadMembers(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".bson") paths.push_back(entry.path());
  }
  std::ranges::sort(paths);
  std::vector<Member> members;
  for (const fs::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Member member{path.stem().string(), {}};
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
      std::uint32_t length = 0;
      std::memcpy(&length, bytes.data() + at, 4);  // little-endian, as BSON and this machine are
      if (length < 5 || length > bytes.size() - at) {
        (void)std::fprintf(stderr, "%s: not BSON documents back to back\n", path.c_str());
        std::exit(1);
      }
      member.documents.append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), length));
      at += length;
    }
    members.push_back(std::move(member));
  }
  return members;
}

int writeOnly(const fs::path& membersDir, const fs::path& archive, unsigned threads, int level, bool singleStream) {
  std::vector<Member> members = loadMembers(membersDir);
  std::size_t bytes = 0;
  // A backup takes each member's SHA-256 as the cursor hands its documents
  // over, before the writer sees them, and the peers hash nothing: the
  // members are held, and hashed, before the clock starts.
  std::vector<backup::SpillingBuffer> held;
  held.reserve(members.size());
  for (Member& member : members) {
    bytes += member.documents.bytes().size();
    held.emplace_back(std::move(member.documents));
  }
  const auto start = Clock::now();
  {
    FileSink sink(archive);
    backup::ArchiveWriter writer(sink, threads, singleStream, level);
    backup::Manifest manifest;
    manifest.formatVersion = backup::kFormatVersion;
    manifest.createdAt = Timestamp::nowUtc();
    manifest.kelvaneVersion = "bench";
    manifest.hostname = "bench";
    manifest.mongodb = "control";
    manifest.mongoServerVersion = "7.0.77";
    manifest.collections.emplace();
    manifest.excluded.emplace();
    // Recorded as a backup records it, so that verify finds the archive whole.
    if (const char* key = std::getenv("KEY_ENCRYPTION_KEY"); key != nullptr) {
      Result<std::string> fingerprint = backup::fingerprintHex(key);
      if (!fingerprint) {
        (void)std::fprintf(stderr, "%s\n", fingerprint.error().text().c_str());
        return 1;
      }
      manifest.keyFingerprint = std::move(*fingerprint);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Member& member = members[i];
      Result<backup::CollectionEntry> entry = writer.writeCollection(member.name, held[i]);
      if (!entry) {
        (void)std::fprintf(stderr, "%s\n", entry.error().text().c_str());
        return 1;
      }
      manifest.collections->push_back(*entry);
      if (!writer.writeIndexes(member.name, R"([{"v":2,"key":{"_id":1},"name":"_id_"}])")) return 1;
    }
    if (Status closed = writer.close(manifest); !closed) {
      (void)std::fprintf(stderr, "%s\n", closed.error().text().c_str());
      return 1;
    }
  }
  std::printf("{\"seconds\": %.6f, \"threads\": %u, \"bytes\": %zu, \"archive_bytes\": %ju}\n", secondsSince(start),
              threads, bytes, static_cast<std::uintmax_t>(fs::file_size(archive)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--write") == 0) {
    const unsigned threads = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 1;
    const int level = argc > 5 ? std::stoi(argv[5]) : backup::kDefaultLevel;
    return writeOnly(argv[2], argv[3], threads, level, argc > 6 && std::strcmp(argv[6], "single") == 0);
  }
  if (argc < 2) {
    (void)std::fprintf(stderr,
                       "usage: archive_throughput WORK_DIR [MEGABYTES]\n"
                       "       archive_throughput --write MEMBERS_DIR ARCHIVE [THREADS [LEVEL [single]]]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 300;
  fs::remove_all(work);
  fs::create_directories(work / "tmp");
  setenv("TMPDIR", (work / "tmp").c_str(), 1);

  const backup::DocumentBuffer documents = syntheticCollection(megabytes);
  const std::size_t bytes = documents.bytes().size();
  std::printf("collection: %zu documents, %.1f MB\n", static_cast<std::size_t>(documents.count()), bytes / 1e6);

  const fs::path archive = work / "kelvane.tar.gz";
  auto start = Clock::now();
  {
    FileSink sink(archive);
    backup::ArchiveWriter writer(sink);
    backup::Manifest manifest;
    manifest.formatVersion = backup::kFormatVersion;
    manifest.collections.emplace();
    manifest.excluded.emplace();
    backup::SpillingBuffer held(documents);
    manifest.collections->push_back(writer.writeCollection("secrets", held).value());
    if (!writer.writeIndexes("secrets", "[]") || !writer.close(manifest)) return 1;
  }
  report("ArchiveWriter (tar + gzip -6, SHA-256)", bytes, secondsSince(start));
  std::printf("%-34s %8.1f MB\n", "  archive size", fs::file_size(archive) / 1e6);

  start = Clock::now();
  {
    Result<backup::ArchiveReader> reader = backup::ArchiveReader::open(archive);
    if (!reader) {
      (void)std::fprintf(stderr, "%s\n", reader.error().text().c_str());
      return 1;
    }
    if (!reader->close()) return 1;
  }
  report("ArchiveReader::open (stream + verify)", bytes, secondsSince(start));

  // The same member on disk, for the peers.
  const fs::path tree = work / "tree";
  fs::create_directories(tree / "collections");
  {
    FileSink member(tree / "collections" / "secrets.bson");
    if (!member.write(documents.bytes())) return 1;
  }
  const std::string q = "'";
  report(
      "tar -c | gzip -6", bytes,
      timeShell("tar -cf - -C " + q + tree.string() + q + " . | gzip -6 > " + q + (work / "peer.tar.gz").string() + q));
  fs::create_directories(work / "out");
  report(
      "tar -xzf + sha256sum", bytes,
      timeShell("tar -xzf " + q + (work / "peer.tar.gz").string() + q + " -C " + q + (work / "out").string() + q +
                " && sha256sum " + q + (work / "out" / "collections" / "secrets.bson").string() + q + " >/dev/null"));
  fs::remove_all(work);
  return 0;
}
