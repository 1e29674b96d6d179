#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error/error.h"
#include "support/hash/background_sha256.h"
#include "support/thread/halt.h"

namespace kelvane {

// Several streams hashed at once, each on a thread of its own, so that one
// stream's hashing goes on while the next is being produced. The hashers are
// taken in turn and started only when first needed; each stream's digest goes
// to its callback when the stream's hasher is taken again or at `finish`,
// always in the order the streams began. One producer.
class Sha256Pool {
 public:
  explicit Sha256Pool(unsigned hashers);

  // A hasher for the next stream, once the digest of the stream it had
  // before has been handed on.
  BackgroundSha256& begin(std::function<void(std::string)> onDigest);
  // Hands on every digest still owed. A hasher that failed (its thread
  // could not start, say) hands on none of its digests: its failure, the
  // first of any, is what finish returns.
  Status finish();

 private:
  struct Owed {
    std::size_t hasher = 0;
    std::function<void(std::string)> onDigest;
  };
  void handOldest();

  std::vector<std::unique_ptr<BackgroundSha256>> hashers_;
  std::size_t next_ = 0;
  std::deque<Owed> owed_;  // oldest first
  Halt halt_;              // the first hasher's failure
};

}  // namespace kelvane
