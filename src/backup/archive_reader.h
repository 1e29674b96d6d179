#pragma once

#include <bson/bson.h>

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

#include "backup/archive.h"
#include "backup/archive/member_formats/index_spec.h"
#include "backup/archive/open_options.h"
#include "backup/manifest.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"
#include "support/io/readable_file.h"
#include "support/io/unique_fd.h"

namespace kelvane::backup {

// The largest document of an archive, as its checking pass framed it: where
// it is (its number in its collection, counting from 1) and its length.
struct LargestDocument {
  std::string collection;
  std::int64_t document = 0;
  std::uint64_t bytes = 0;
};

// An archive checked in one streaming pass, nothing written anywhere: its
// manifest decoded and checked; every collection member's length, SHA-256,
// BSON framing and document count compared with it, each document validated
// as the server would; every index and options member parsed, once, for
// the restore and the drill to use. What the pass refuses, a restore would
// have refused part way.
//
// The manifest and the small members (indexes/, options/), as text and as
// parsed, stay in memory; collection members are read again from the file
// when asked for, each piece of the file checked against its digest from the
// first pass before any of its bytes is used.
class ArchiveReader {
 public:
  // "-" is no special name here; the commands turn it into a descriptor.
  static Result<ArchiveReader> open(const std::filesystem::path& archive, OpenOptions options = {});
  // Reads an archive already opened, from its start; `name` is what errors
  // call it. Collections can be read again only from a file that can seek.
  static Result<ArchiveReader> open(UniqueFd file, std::string name, OpenOptions options = {});
  // Reads an archive a place opened (backup/place.h), from its start; large
  // collection members of one not to be read again are checked on walks of
  // their own.
  static Result<ArchiveReader> open(std::unique_ptr<ReadableFile> file, OpenOptions options = {});
  // Checks the archive as it streams from `stream` (a pipe, say), copying
  // every byte read into `copy`, a file that can seek, from which the
  // collections are read again. The stream is read once.
  static Result<ArchiveReader> openCopying(UniqueFd stream, UniqueFd copy, std::string name, OpenOptions options = {});

  ArchiveReader(ArchiveReader&& other) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  const Manifest& manifest() const;
  // Every regular member by the name the reader files it under, with the
  // length of its winning copy.
  const std::map<std::string, std::uint64_t>& members() const;
  // The winning copy of the collection's member, read from the archive file
  // again: a read fails with kErrArchiveChanged before it hands on a byte
  // the first pass did not check, and the end fails with kErrChecksum when
  // the member is not what the manifest says. Several members may be read
  // at once, from one thread, each on a walk of its own through the file; a
  // stream keeps what it reads alive, even past the reader. In blocks, a
  // member is read from the gzip member that holds its start, whatever was
  // read before it; in a single stream, a member behind the last one ended
  // is read from the file's start.
  Result<std::unique_ptr<ByteSource>> openCollection(std::string_view name);
  // The manifest's collections in the order their members lie in the
  // archive: read in that order, they take one forward pass.
  std::vector<CollectionEntry> collectionsInArchiveOrder() const;
  // The text of the index member for `name`; nothing (and no error) when the
  // archive has none.
  Result<std::optional<std::string>> indexesJson(std::string_view name) const;
  // The largest document of the collections the manifest lists, the first
  // found of that length; none when they hold no documents. Whether a
  // server takes it is the target's to say, by its maxBsonObjectSize.
  const std::optional<LargestDocument>& largestDocument() const;
  // The largest document of the listed collection `name`, the first found
  // of that length; none when it holds no documents or is not listed.
  std::optional<LargestDocument> largestDocument(std::string_view name) const;
  // The index member of the listed collection `name` as the checking pass
  // parsed it, in the member's order; none when the archive has no such
  // member, or an empty one.
  std::span<const IndexSpec> indexSpecs(std::string_view name) const;
  // The options member of `name` as the checking pass parsed it, the document
  // `create` is given; null when the archive has none.
  const bson_t* createOptions(std::string_view name) const;
  // Closes the archive file; a second call succeeds. Refused while a
  // collection stream is open.
  Status close();

 private:
  struct State;
  explicit ArchiveReader(std::shared_ptr<State> state);
  Result<std::optional<std::string>> smallMember(const std::string& path) const;

  std::shared_ptr<State> state_;
};

}  // namespace kelvane::backup
