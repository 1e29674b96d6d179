#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/io/byte_source.h"

namespace kelvane {

// Passes on what `in` yields, and makes its ends stick: after a failure every
// read fails alike, and after the end every read returns 0, without asking
// `in` again. A source whose last check is made as it ends (a length, a
// digest) then cannot pass for one that ended cleanly when read once more.
class StickySource : public ByteSource {
 public:
  explicit StickySource(std::unique_ptr<ByteSource> in) : in_(std::move(in)) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (failure_) return fail(*failure_);
    if (ended_ || into.empty()) return 0;
    Result<std::size_t> got = in_->read(into);
    if (!got) {
      failure_ = got.error();
    } else if (*got == 0) {
      ended_ = true;
    }
    return got;
  }

 private:
  std::unique_ptr<ByteSource> in_;
  std::optional<Error> failure_;
  bool ended_ = false;
};

}  // namespace kelvane
