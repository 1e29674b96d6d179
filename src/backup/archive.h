#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/archive/document_buffer.h"
#include "backup/manifest.h"
#include "support/byte_sink.h"
#include "support/cancel.h"
#include "support/error.h"

namespace kelvane::backup {

extern const Sentinel kErrChecksum;  // "archive member failed its checksum"

std::string collectionMember(std::string_view name);  // "collections/<name>.bson"
std::string indexMember(std::string_view name);       // "indexes/<name>.json"

// Writes one archive, a gzip-compressed tar stream, onto the caller's sink.
// The sink is borrowed, never closed. After close or any failure the writer is
// not used again; it remembers its first failure and repeats it.
//
// `threads` compress side by side; with 1 the archive is one zlib stream, as
// written before there were threads. Either way it is one gzip member.
class Writer {
 public:
  explicit Writer(ByteSink& out, unsigned threads = 1);  // writes nothing yet
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<CollectionEntry> writeCollection(std::string_view name, const DocumentBuffer& documents);
  Status writeIndexes(std::string_view name, std::string_view indexesJson);
  Status close(const Manifest& manifest);

 private:
  Status writeMember(std::string_view path, std::span<const std::uint8_t> bytes);

  struct State;
  std::unique_ptr<State> state_;
};

// A collection member opened for reading; closed with the object.
class MemberFile {
 public:
  MemberFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~MemberFile();
  MemberFile(MemberFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  MemberFile& operator=(MemberFile&&) = delete;

  // Reads up to `into.size()` bytes; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> into);
  // Reads from the current position to the end, in one buffer.
  Result<std::vector<std::uint8_t>> readAll();

 private:
  int fd_;
  std::string path_;  // for error texts
};

// How a caller follows the opening of an archive and stops it.
struct OpenOptions {
  // Asked between pieces of the archive; a stop ends open with kErrInterrupted.
  StopHook stopRequested;
  // Told how many bytes of the archive file have been read so far.
  std::function<void(std::uint64_t bytesRead)> onProgress;
  // Told the path of each temporary file or directory before anything is
  // written there, so that a caller ending the process can remove it.
  std::function<void(const std::filesystem::path&)> onScratch;
};

// An archive unpacked into its own temporary directory, its manifest decoded
// and checked and every collection member compared with the manifest.
class Reader {
 public:
  static Result<Reader> open(const std::filesystem::path& archive, const OpenOptions& options = {});

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader();  // closes, so that no way out leaves the directory behind

  const Manifest& manifest() const { return manifest_; }
  Result<MemberFile> openCollection(std::string_view name) const;
  // Nothing (and no error) when the archive has no index member for `name`.
  Result<std::optional<std::string>> indexesJson(std::string_view name) const;
  // Removes the extraction directory; a second call succeeds.
  Status close();

  const std::filesystem::path& directory() const { return dir_; }

 private:
  Reader(std::filesystem::path dir, backup::Manifest manifest) : dir_(std::move(dir)), manifest_(std::move(manifest)) {}

  std::filesystem::path dir_;
  backup::Manifest manifest_;
};

// Maps a member name to a path inside `dir`, or fails when it would escape.
Result<std::filesystem::path> safeJoin(const std::filesystem::path& dir, std::string_view name);

}  // namespace kelvane::backup
