#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/io/byte_sink.h"

namespace kelvane {

// Writes to a file descriptor it does not own, byte for byte and unbuffered.
// `name` is what its errors call the file.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace kelvane
