#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "backup/archive.h"
#include "backup/manifest.h"
#include "support/error/error.h"
#include "support/io/byte_sink.h"

namespace kelvane::backup {

class SpillingBuffer;

// How hard the compressor works, as gzip and pigz count it: 1 is the
// fastest, 9 the smallest. The single stream is zlib's at that level, the
// blocks libdeflate's at the same number, whose size is close to zlib's and
// depends on the data (bench/run levels).
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 9;
inline constexpr int kDefaultLevel = 6;

// Writes one archive, a gzip-compressed tar stream, onto the caller's sink.
// The sink is borrowed, never closed. After close or any failure the writer is
// not used again; it remembers its first failure and repeats it.
//
// `threads` compress side by side. The archive is in blocks, a gzip member
// each, unless it is asked for as a single zlib stream, which is what one
// thread writes anyway; `level` is brought into kMinLevel to kMaxLevel.
class ArchiveWriter {
 public:
  // Writes nothing yet.
  explicit ArchiveWriter(ByteSink& out, unsigned threads = 1, bool singleStream = false, int level = kDefaultLevel);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // The collection's member, copied from memory or from the buffer's file;
  // the buffer is spent.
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

}  // namespace kelvane::backup
