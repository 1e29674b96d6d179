#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive/document_buffer.h"
#include "backup/archive/gzip/gzip_layout.h"
#include "backup/archive/gzip/inflater.h"
#include "backup/archive/spilling_buffer.h"
#include "backup/manifest.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/io/byte_sink.h"
#include "support/io/byte_source.h"
#include "support/io/unique_fd.h"

namespace kelvane::backup {

extern const Sentinel kErrChecksum;  // "archive member failed its checksum"

std::string collectionMember(std::string_view name);  // "collections/<name>.bson"
std::string indexMember(std::string_view name);       // "indexes/<name>.json"
std::string optionsMember(std::string_view name);     // "options/<name>.json"

// Writes one archive, a gzip-compressed tar stream, onto the caller's sink.
// The sink is borrowed, never closed. After close or any failure the writer is
// not used again; it remembers its first failure and repeats it.
//
// `threads` compress side by side. The archive is in blocks, a gzip member
// each, unless `layout` asks for the single zlib stream, which is what one
// thread writes by default.
class Writer {
 public:
  // Neither writes anything yet.
  explicit Writer(ByteSink& out, unsigned threads = 1);
  Writer(ByteSink& out, unsigned threads, GzipLayout layout);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<CollectionEntry> writeCollection(std::string_view name, const DocumentBuffer& documents);
  // The same member, copied from memory or from the buffer's file; the
  // buffer is spent.
  Result<CollectionEntry> writeCollection(std::string_view name, SpillingBuffer& documents);
  Status writeIndexes(std::string_view name, std::string_view indexesJson);
  // A collection's options or a view's definition, as one Extended JSON object.
  Status writeOptions(std::string_view name, std::string_view optionsJson);
  Status close(const Manifest& manifest);

 private:
  Status writeMember(std::string_view path, std::span<const std::uint8_t> bytes);
  // The member's header, for `size` bytes of data that must follow.
  Status writeHeader(std::string_view path, std::uint64_t size);

  struct State;
  std::unique_ptr<State> state_;
};

// How a caller follows the opening of an archive and stops it.
struct OpenOptions {
  // Asked between pieces of the archive; a stop ends open with kErrInterrupted.
  StopHook stopRequested;
  // Told how many bytes of the archive file the checking pass has read so far.
  std::function<void(std::uint64_t bytesRead)> onProgress;
  InflateBackend inflate = defaultInflateBackend();
  // Threads that inflate an archive in blocks and hash its large collection
  // members side by side; one reads any archive as a single stream, on the
  // caller's thread but for one hasher.
  unsigned threads = 1;
};

// An archive checked in one streaming pass: its manifest decoded and checked
// and every collection member compared with it, nothing written anywhere.
// The manifest and the small members (indexes/, options/) stay in memory;
// collection members are read again from the file when asked for.
class Reader {
 public:
  // "-" is no special name here; the commands turn it into a descriptor.
  static Result<Reader> open(const std::filesystem::path& archive, OpenOptions options = {});
  // Reads an archive already opened, from its start; `name` is what errors
  // call it. Collections can be read again only from a file that can seek.
  static Result<Reader> open(UniqueFd file, std::string name, OpenOptions options = {});

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const Manifest& manifest() const;
  // Every regular member by the name the reader files it under, with the
  // length of its winning copy.
  const std::map<std::string, std::uint64_t>& members() const;
  // The winning copy of the collection's member, read from the archive file
  // again and hashed as it passes: a read that reaches the end fails with
  // kErrChecksum when the bytes are not those the first pass checked. One
  // member at a time; the stream borrows the reader.
  Result<std::unique_ptr<ByteSource>> openCollection(std::string_view name);
  // Nothing (and no error) when the archive has no index member for `name`.
  Result<std::optional<std::string>> indexesJson(std::string_view name) const;
  // Nothing (and no error) when the archive has no options member for `name`.
  Result<std::optional<std::string>> optionsJson(std::string_view name) const;
  // Closes the archive file; a second call succeeds.
  Status close();

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  Result<std::optional<std::string>> smallMember(const std::string& path) const;

  std::unique_ptr<State> state_;
};

}  // namespace kelvane::backup
