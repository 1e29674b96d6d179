#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/io/byte_source.h"

namespace kelvane {

// Reads from a file descriptor it does not own, from wherever it stands.
// `name` is what its errors call the file.
class FdSource : public ByteSource {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace kelvane
