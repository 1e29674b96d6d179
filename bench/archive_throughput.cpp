// Throughput of the archive writer and reader on one synthetic collection,
// beside tar + gzip -6 and tar -xzf + sha256sum on the same bytes.
//
//   archive_throughput WORK_DIR [MEGABYTES]
//
// MB/s counts uncompressed bytes (10^6 a megabyte), wall-clock time.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "backup/archive.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvane;
using Clock = std::chrono::steady_clock;

class FileSink : public ByteSink {
 public:
  explicit FileSink(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
  ~FileSink() override { ::close(fd_); }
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
    std::string doc = "\0\0\0\0\x02name\0" + std::string("\x10\0\0\0kelvane-secret\0", 20) + "\x12created\0" +
                      std::string(8, static_cast<char>(random())) + "\x02payload\0" + std::string(4, '\0') + payload +
                      std::string(1, '\0') + std::string(1, '\0');
    const auto length = static_cast<std::uint32_t>(doc.size());
    for (int i = 0; i < 4; ++i) doc[i] = static_cast<char>(length >> (8 * i));
    documents.append(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
    total += doc.size();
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
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: archive_throughput WORK_DIR [MEGABYTES]\n");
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
    backup::Writer writer(sink);
    backup::Manifest manifest;
    manifest.formatVersion = backup::kFormatVersion;
    manifest.collections.emplace();
    manifest.excluded.emplace();
    manifest.collections->push_back(writer.writeCollection("secrets", documents).value());
    if (!writer.writeIndexes("secrets", "[]") || !writer.close(manifest)) return 1;
  }
  report("Writer (tar + gzip -6, SHA-256)", bytes, secondsSince(start));
  std::printf("%-34s %8.1f MB\n", "  archive size", fs::file_size(archive) / 1e6);

  start = Clock::now();
  {
    Result<backup::Reader> reader = backup::Reader::open(archive);
    if (!reader) {
      std::fprintf(stderr, "%s\n", reader.error().text().c_str());
      return 1;
    }
    if (!reader->close()) return 1;
  }
  report("Reader::open (stream + verify)", bytes, secondsSince(start));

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
