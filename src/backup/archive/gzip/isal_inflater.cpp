#ifdef KELVANE_HAVE_ISAL

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

#include "backup/archive/gzip/inflater.h"

namespace kelvane::backup {
namespace {

// ISA-L reports codes where zlib has texts; these are zlib's texts for the
// same faults.
Error isalError(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK:
      return Error("invalid block type");
    case ISAL_INVALID_SYMBOL:
      return Error("invalid literal/length code");
    case ISAL_INVALID_LOOKBACK:
      return Error("invalid distance too far back");
    case ISAL_INCORRECT_CHECKSUM:
      return Error("incorrect data check");
    default:
      return Error("invalid deflate data");
  }
}

// Deflate data and the gzip trailer through ISA-L: told that the header is
// gone, it still checks the trailer and stops exactly after it.
class IsalInflater : public Inflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) { start(); }

  void reset() override { start(); }

  Result<InflateStep> inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    const std::size_t inRoom = std::min<std::size_t>(in.size(), std::numeric_limits<std::uint32_t>::max());
    const std::size_t outRoom = std::min<std::size_t>(out.size(), std::numeric_limits<std::uint32_t>::max());
    state_->next_in = const_cast<std::uint8_t*>(in.data());
    state_->avail_in = static_cast<std::uint32_t>(inRoom);
    state_->next_out = out.data();
    state_->avail_out = static_cast<std::uint32_t>(outRoom);
    const int code = isal_inflate(state_.get());
    if (code < 0) return fail(isalError(code));
    InflateStep step;
    step.consumed = inRoom - state_->avail_in;
    step.produced = outRoom - state_->avail_out;
    step.ended = state_->block_state == ISAL_BLOCK_FINISH;
    return step;
  }

 private:
  // Not virtual, so that the constructor may call it.
  void start() {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
  }

  std::unique_ptr<inflate_state> state_;  // some 40 KiB of tables and history
};

}  // namespace

std::unique_ptr<Inflater> makeIsalInflater() { return std::make_unique<IsalInflater>(); }

}  // namespace kelvane::backup

#endif
