#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backup/archive/gzip/gzip_reader.h"
#include "backup/archive/open_options.h"
#include "backup/archive/tar/tar_reader.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// What a walk's reader copies entries through, a piece at a time.
inline constexpr std::size_t kCopyChunk = 256 * 1024;

// Where a tar entry begins: the gzip member that holds its first header
// (a pax or long name header when it has one), and that header's place in
// the tar stream. A walk started there inflates nothing before the member.
struct EntryStart {
  GzipReader::MemberStart member;
  std::uint64_t header = 0;
};

// The gzip and tar readers over a chain of sources, the archive file's own
// first, each reading from the one before.
struct Walk {
  std::vector<std::unique_ptr<ByteSource>> sources;
  std::unique_ptr<GzipReader> gzip;
  std::optional<TarReader> tar;
  std::uint64_t nextEntry = 0;  // the number of the entry next() returns next
  std::uint64_t fileBase = 0;   // where in the file the first source started
  std::uint64_t base = 0;       // where in the tar stream the tar reader started
  EntryStart lastStart;         // where the entry next() returned last begins

  template <typename T, typename... Args>
  T& add(Args&&... args) {
    auto source = std::make_unique<T>(std::forward<Args>(args)...);
    T& added = *source;
    sources.push_back(std::move(source));
    return added;
  }
  ByteSource& last() { return *sources.back(); }
  // Where the tar reader is in the tar stream.
  std::uint64_t at() const { return base + tar->position(); }

  // Starts the readers on the last source, which begins at `from`'s gzip
  // member (the file's first unless it says otherwise); the tar reader
  // begins at `from`'s header, what the member holds before it inflated and
  // dropped.
  Status start(const OpenOptions& options, const EntryStart& from = {});
  // The next entry, noting where it begins.
  Result<std::optional<TarEntry>> next();
  // Moves past the rest of the current entry without inflating the gzip
  // members that lie wholly inside it: for a pass that has another walk
  // check that entry, members and all.
  Status skipChecked();
};

}  // namespace kelvane::backup
