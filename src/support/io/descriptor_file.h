#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/io/readable_file.h"
#include "support/io/unique_fd.h"

namespace kelvane {

// A regular file held open by its descriptor, read by position, so that its
// streams leave the descriptor's own offset and each other alone.
class DescriptorFile : public ReadableFile {
 public:
  DescriptorFile(UniqueFd fd, std::string name, std::uint64_t size)
      : fd_(std::move(fd)), name_(std::move(name)), size_(size) {}

  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return size_; }
  Result<std::unique_ptr<ByteSource>> readFrom(std::uint64_t offset, ReadPace pace) const override;
  Status close() override;

  // The descriptor, for what reads it as a stream instead.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string name_;
  std::uint64_t size_;
};

}  // namespace kelvane
