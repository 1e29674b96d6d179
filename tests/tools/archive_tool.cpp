// Drives the archive writer and reader from the end-to-end tests, so that
// other tools can read what the writer wrote and write what the reader opens.
//
//   archive_tool write OUT [THREADS] < spec.json
//     THREADS (default 1) compress it, in blocks when more than one;
//     spec: [{"name": ..., "data": "<hex>", "indexes": "<text>" | null}, ...]
//   archive_tool open ARCHIVE [THREADS]
//     THREADS (default 1) inflate it: one reads any archive as one stream,
//     as every earlier release did; more inflate blocks side by side;
//     prints {"files", "manifest", "indexes"} as JSON and closes;
//     on failure prints the error text on standard error and exits with 1.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "backup/archive/spilling_buffer.h"
#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "mongo/bson_split.h"
#include "support/hash/sha256.h"
#include "support/text/hex.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvane;
using nlohmann::json;

class FileSink : public ByteSink {
 public:
  explicit FileSink(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return fail("write failed");
    return {};
  }

 private:
  std::ofstream out_;
};

int failWith(const Error& error) {
  std::cerr << error.text() << '\n';
  return 1;
}

int write(const fs::path& out, unsigned threads) {
  const json spec = json::parse(std::cin);
  FileSink sink(out);
  backup::ArchiveWriter writer(sink, threads);
  backup::Manifest manifest;
  manifest.formatVersion = backup::kFormatVersion;
  manifest.createdAt = Timestamp::nowUtc();
  manifest.kelvaneVersion = "archive_tool";
  manifest.hostname = "test";
  manifest.mongodb = "test";
  manifest.collections.emplace();
  manifest.excluded.emplace();
  for (const json& collection : spec) {
    const std::string name = collection.at("name");
    backup::DocumentBuffer documents;
    const std::optional<Bytes> data = hexDecode(collection.at("data").get<std::string>());
    if (!data) return failWith(Error("data is not hexadecimal"));
    // One document at a time, so that the manifest counts them.
    std::span<const std::uint8_t> rest(*data);
    while (!rest.empty()) {
      const Result<mongo::BsonSplit> split = mongo::splitBson(rest);
      if (!split) return failWith(split.error().context(name));
      documents.append(split->document);
      rest = split->rest;
    }
    backup::SpillingBuffer member(std::move(documents));
    const Result<backup::CollectionEntry> entry = writer.writeCollection(name, member);
    if (!entry) return failWith(entry.error());
    manifest.collections->push_back(*entry);
    if (collection.contains("indexes") && !collection["indexes"].is_null()) {
      if (Status s = writer.writeIndexes(name, collection["indexes"].get<std::string>()); !s)
        return failWith(s.error());
    }
  }
  if (Status s = writer.close(manifest); !s) return failWith(s.error());
  return 0;
}

// What the reader makes of an archive: every regular member it files, with
// the content of those it hands out read through it.
int open(const fs::path& archive, unsigned threads) {
  backup::OpenOptions options;
  options.threads = threads;
  Result<backup::ArchiveReader> reader = backup::ArchiveReader::open(archive, std::move(options));
  if (!reader) return failWith(reader.error());
  json report{{"files", json::object()}, {"indexes", json::object()}};
  for (const auto& [name, size] : reader->members()) report["files"][name] = {{"size", size}, {"sha256", nullptr}};
  const backup::Manifest manifest = reader->manifest();
  report["manifest"] = json::array();
  for (const backup::CollectionEntry& entry : manifest.collections.value_or(std::vector<backup::CollectionEntry>{})) {
    report["manifest"].push_back({{"name", entry.name}, {"bytes", entry.bytes}, {"sha256", entry.sha256}});
    Result<std::unique_ptr<ByteSource>> member = reader->openCollection(entry.name);
    if (!member) return failWith(member.error());
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      const Result<std::size_t> got = (*member)->read(chunk);
      if (!got) return failWith(got.error());
      if (*got == 0) break;
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    report["files"][backup::collectionMember(entry.name)]["sha256"] = sha256Hex(bytes);
    const Result<std::optional<std::string>> indexes = reader->indexesJson(entry.name);
    if (!indexes) return failWith(indexes.error());
    report["indexes"][entry.name] = *indexes ? json(**indexes) : json(nullptr);
    if (*indexes) {
      report["files"][backup::indexMember(entry.name)]["sha256"] =
          sha256Hex({reinterpret_cast<const std::uint8_t*>((*indexes)->data()), (*indexes)->size()});
    }
  }
  if (Status s = reader->close(); !s) return failWith(s.error());
  std::cout << report.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc >= 3 ? argv[1] : "";
  if (command == "write" && argc <= 4)
    return write(argv[2], argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 1);
  if (command == "open" && argc <= 4)
    return open(fs::path(argv[2]), argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 1);
  std::cerr << "usage: archive_tool write OUT [THREADS] < spec.json | archive_tool open ARCHIVE [THREADS]\n";
  return 2;
}
