#include "open_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kelvane::fuzz {
namespace {

namespace fs = std::filesystem;

// A directory of the fuzzer's own, with the temporary directory in it; the
// working directory too, so that a file the reader should never write would
// land where the check looks.
struct Sandbox {
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    temp = root / "tmp";
    fs::create_directory(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    fs::current_path(root);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::current_path(root.parent_path(), ignored);
    fs::remove_all(root, ignored);
  }
  fs::path root, temp;
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

[[noreturn]] void leftover(const fs::path& path) {
  (void)std::fprintf(stderr, "the reader wrote a file: %s\n", path.c_str());
  std::abort();
}

void readEverything(backup::ArchiveReader& reader) {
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

void openAndCheck(std::span<const std::uint8_t> archive, backup::OpenOptions options) {
  Sandbox& box = sandbox();
  // The archive lives in memory, so that anything that appears on disk is
  // the reader's doing.
  UniqueFd input(::memfd_create("archive", MFD_CLOEXEC));
  if (input.get() < 0 || ::write(input.get(), archive.data(), archive.size()) != static_cast<ssize_t>(archive.size()) ||
      ::lseek(input.get(), 0, SEEK_SET) != 0) {
    std::abort();
  }
  if (Result<backup::ArchiveReader> reader =
          backup::ArchiveReader::open(std::move(input), "input", std::move(options))) {
    readEverything(*reader);
    if (!reader->close()) std::abort();
  }
  for (const fs::directory_entry& item : fs::directory_iterator(box.temp)) leftover(item.path());
  const std::set<fs::path> expected{box.temp};
  for (const fs::directory_entry& item : fs::directory_iterator(box.root)) {
    if (!expected.contains(item.path())) leftover(item.path());
  }
}

}  // namespace kelvane::fuzz
