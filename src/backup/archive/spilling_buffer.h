#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "backup/archive/document_buffer.h"
#include "support/error/error.h"
#include "support/hash/sha256.h"
#include "support/io/unique_fd.h"

namespace kelvane::backup {

// A collection member on its way from the cursor into the archive. Its tar
// header needs its length, so the bytes wait until the cursor ends: in memory
// up to a threshold, past it in a temporary file that has no name, so that no
// way out of the process leaves it behind. The SHA-256 is taken as the bytes
// arrive.
class SpillingBuffer {
 public:
  // 64 MiB. Below it a collection is held in memory and never touches the
  // disk, which covers most collections of a small database; above it
  // memory stays flat whatever the collection's size, inside a backup's
  // budget of 128 MiB next to the driver's cursor batch (up to 16 MiB) and
  // the compressor's blocks in flight.
  static constexpr std::size_t kSpillThreshold = 64 * 1024 * 1024;

  // `directory` receives the file, if one is needed; `threshold` is lowered
  // by tests.
  explicit SpillingBuffer(std::filesystem::path directory, std::size_t threshold = kSpillThreshold);
  // Documents already gathered in memory, held there whatever their size.
  explicit SpillingBuffer(DocumentBuffer documents);

  // Adds one document. Fails only when the file cannot be made or written.
  Status append(std::span<const std::uint8_t> document);

  std::int64_t count() const { return count_; }
  std::uint64_t size() const { return size_; }
  bool spilled() const { return file_.get() >= 0; }

  // The SHA-256 of every byte appended, as 64 lower-case hexadecimal digits;
  // asked once, after the last document.
  std::string sha256Hex() { return hash_.hexDigest(); }
  // Hands every byte to `take`, in order and in pieces; stops at the first
  // failure, its own or `take`'s.
  Status copyTo(const std::function<Status(std::span<const std::uint8_t>)>& take);

 private:
  Status spill();
  Status writeToFile(std::span<const std::uint8_t> bytes);
  Status flushStaging();
  Error fileError(std::string_view op, int errnum) const;

  std::filesystem::path directory_;
  std::size_t threshold_;
  DocumentBuffer memory_;              // everything, until the threshold is passed
  UniqueFd file_;                      // everything, after
  std::vector<std::uint8_t> staging_;  // bytes not yet in the file
  Sha256 hash_;
  std::uint64_t size_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace kelvane::backup
