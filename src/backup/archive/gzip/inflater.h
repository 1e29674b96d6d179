#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "backup/inflate_backend.h"
#include "support/error/error.h"

namespace kelvane::backup {

struct InflateStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;  // the member's trailer has been read and matched
};

// Inflates the deflate data and checks the trailer of one gzip member, its
// header already read. Error texts are zlib's, whichever library runs, so
// that a damaged archive reads the same everywhere.
class Inflater {
 public:
  virtual ~Inflater() = default;
  // Starts the next member.
  virtual void reset() = 0;
  // Consumes some of `in` and fills some of `out`; may do neither when `in`
  // is too short to make progress.
  virtual Result<InflateStep> inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

// Fails when this build lacks `backend`.
Result<std::unique_ptr<Inflater>> makeInflater(InflateBackend backend);

std::unique_ptr<Inflater> makeZlibInflater();
#ifdef KELVANE_HAVE_ISAL
std::unique_ptr<Inflater> makeIsalInflater();
#endif

}  // namespace kelvane::backup
