#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "backup/archive/tar/tar_format.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// One entry of a tar stream, with pax and GNU long names already applied.
struct TarEntry {
  std::string name;
  bool regular = false;    // type "0", or the historic zero type without a trailing "/"
  std::uint64_t size = 0;  // bytes of data that follow; 0 for links, devices and directories
};

// Reads a tar stream entry by entry. Pax extended headers and GNU long names
// are folded into the entry they describe; data left unread is skipped.
class TarReader {
 public:
  // The source is borrowed.
  explicit TarReader(ByteSource& in) : in_(in) {}

  // The next entry, or nothing at the end of the stream: two zero blocks, one
  // zero block and the end of the data, or the end of the data where a header
  // would begin. Fails on a damaged header or data ending inside a block.
  Result<std::optional<TarEntry>> next();
  // Reads the current entry's data; 0 at its end. Fails when the stream ends
  // inside the data.
  Result<std::size_t> read(std::span<std::uint8_t> into);
  // Skips what is left of the current entry, its padding included, so that
  // position() is where the next entry's first header begins (a pax or long
  // name header when it has one): a reader started there reads that entry
  // as this one would. A stream that ends where the padding would begin is
  // left for next() to end.
  Status skipToNext();
  // The bytes taken from the source so far.
  std::uint64_t position() const { return position_; }
  // Where the next entry's first header begins, counted as position() is:
  // past what is left of the current entry and its padding.
  std::uint64_t nextEntryAt() const { return position_ + remaining_ + padding_; }

 private:
  // Exactly `into.size()` bytes, or false when the stream ends before the
  // first of them; ending after it is an error.
  Result<bool> readExactly(std::span<std::uint8_t> into);
  Status skip(std::uint64_t count);
  // What the headers before an entry's own say about it.
  struct Prefix {
    tar::PaxOverrides pax;
    std::optional<std::string> longName;
  };
  // The steps of next(): the next header block, nothing at the end of the
  // archive; a pax or GNU long name header folded into the prefix (false for
  // any other); the entry an ordinary header begins, its data next.
  Result<std::optional<tar::HeaderBlock>> readHeaderBlock();
  Result<bool> foldPrefix(const tar::HeaderBlock& header, Prefix& prefix);
  Result<TarEntry> beginEntry(const tar::HeaderBlock& header, const Prefix& prefix);
  Result<std::string> readSpecialData(std::int64_t size);
  Status skipSparseExtensions();

  ByteSource& in_;
  std::uint64_t remaining_ = 0;  // data of the current entry not yet read
  std::size_t padding_ = 0;      // zero bytes after that data
  std::uint64_t position_ = 0;
};

}  // namespace kelvane::backup
