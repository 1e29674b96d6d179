#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace kelvane::backup {

// A collection's BSON documents held once, back to back, exactly as the
// collection member stores them; the count keeps the boundaries' number.
//
// The bytes grow with realloc rather than in a std::vector: for a large
// buffer the C library moves the pages instead of copying them, so growing
// never holds the collection twice, not even for a moment.
class DocumentBuffer {
 public:
  DocumentBuffer() = default;
  DocumentBuffer(DocumentBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        count_(std::exchange(other.count_, 0)) {}
  DocumentBuffer& operator=(DocumentBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }
  DocumentBuffer(const DocumentBuffer& other) : count_(other.count_) { appendBytes(other.bytes()); }
  DocumentBuffer& operator=(const DocumentBuffer& other) {
    if (this != &other) *this = DocumentBuffer(other);
    return *this;
  }

  void append(std::span<const std::uint8_t> document) {
    appendBytes(document);
    ++count_;
  }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
  std::int64_t count() const { return count_; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };

  void appendBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
    std::memcpy(bytes_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
    while (capacity < needed) capacity *= 2;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(bytes_.get(), capacity));
    if (grown == nullptr) throw std::bad_alloc();
    (void)bytes_.release();  // realloc already freed or kept the old block
    bytes_.reset(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t, Free> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace kelvane::backup
