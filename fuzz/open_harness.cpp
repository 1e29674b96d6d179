#include "open_harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "backup/archive.h"

namespace kelvane::fuzz {
namespace {

namespace fs = std::filesystem;

// A directory of the fuzzer's own, with the temporary directory and the
// input file in it; the working directory too, so that a file the reader
// should never write would land where the check looks.
struct Sandbox {
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    temp = root / "tmp";
    input = root / "input.tar.gz";
    fs::create_directory(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    fs::current_path(root);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::current_path(root.parent_path(), ignored);
    fs::remove_all(root, ignored);
  }
  fs::path root, temp, input;
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

[[noreturn]] void leftover(const fs::path& path) {
  std::fprintf(stderr, "the reader wrote a file: %s\n", path.c_str());
  std::abort();
}

void readEverything(backup::Reader& reader) {
  const backup::Manifest manifest = reader.manifest();
  if (!manifest.collections) return;
  for (const backup::CollectionEntry& entry : *manifest.collections) {
    if (Result<std::unique_ptr<ByteSource>> member = reader.openCollection(entry.name)) {
      std::vector<std::uint8_t> chunk(64 * 1024);
      for (Result<std::size_t> got = (*member)->read(chunk); got && *got > 0; got = (*member)->read(chunk)) {
      }
    }
    (void)reader.indexesJson(entry.name);
  }
}

}  // namespace

void openAndCheck(std::span<const std::uint8_t> archive) {
  Sandbox& box = sandbox();
  {
    std::ofstream out(box.input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  }
  if (Result<backup::Reader> reader = backup::Reader::open(box.input)) {
    readEverything(*reader);
    if (!reader->close()) std::abort();
  }
  for (const fs::directory_entry& item : fs::directory_iterator(box.temp)) leftover(item.path());
  const std::set<fs::path> expected{box.temp, box.input};
  for (const fs::directory_entry& item : fs::directory_iterator(box.root)) {
    if (!expected.contains(item.path())) leftover(item.path());
  }
}

}  // namespace kelvane::fuzz
