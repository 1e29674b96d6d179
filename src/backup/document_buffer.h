#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane::backup {

// A collection's BSON documents held once, back to back, exactly as the
// collection member stores them; the count keeps the boundaries' number.
class DocumentBuffer {
 public:
  void append(std::span<const std::uint8_t> document) {
    bytes_.insert(bytes_.end(), document.begin(), document.end());
    ++count_;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::int64_t count() const { return count_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t count_ = 0;
};

}  // namespace kelvane::backup
