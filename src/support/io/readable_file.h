#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane {

// How a stream of a file will be read, for a file that fetches its bytes
// ahead of the reader over a network: as fast as they come, to its end (a
// checking pass), or at the pace of what they feed, perhaps dropped before
// the end (a member loaded into a database).
enum class ReadPace { kChecking, kLoading };

// A file stored whole somewhere (on a disk, in a bucket), read from any
// offset, by as many streams at once as a caller opens, each on a thread of
// its own. What a checking pass reads first and a restore reads again.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // What errors call the file.
  virtual const std::string& name() const = 0;
  // Its size in bytes when it was opened.
  virtual std::uint64_t size() const = 0;
  // A stream of the file's bytes from `offset` to its end, independent of
  // every other stream; one may be dropped before its end. An offset at or
  // past the end gives a stream that ends at once.
  virtual Result<std::unique_ptr<ByteSource>> readFrom(std::uint64_t offset, ReadPace pace) const = 0;
  // Lets the file go; no stream may be open. A second call succeeds;
  // readFrom fails after the first.
  virtual Status close() = 0;
};

}  // namespace kelvane
