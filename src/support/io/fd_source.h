#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/io/byte_source.h"

namespace kelvane {

// Reads from a file descriptor it does not own, from wherever it stands,
// or, given a byte to start from, by position from there on, leaving the
// descriptor's own offset alone for other readers of the same file. `name`
// is what its errors call the file.
class FdSource : public ByteSource {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  FdSource(int fd, std::string name, std::uint64_t from) : fd_(fd), name_(std::move(name)), at_(from) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  int fd_;
  std::string name_;
  std::optional<std::uint64_t> at_;  // the next byte to read, when read by position
};

}  // namespace kelvane
