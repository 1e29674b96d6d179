#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "support/error/error.h"
#include "support/hash/sha256.h"
#include "support/thread/halt.h"
#include "support/thread/worker_thread.h"

namespace kelvane {

// SHA-256 taken on a thread of its own, so that hashing a stream overlaps
// producing it (inflating an archive, say) instead of following it. The
// producer fills buffers the hasher lends and hands them back in order.
// One producer; not for sharing between threads. When the hashing thread
// cannot start or fails, what was submitted is dropped and hexDigest returns
// the failure.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // A buffer to fill; waits while every buffer is being hashed.
  std::span<std::uint8_t> buffer();
  // Keeps the buffer from `buffer` from being lent again, once hashed, while
  // the handle or a copy of it lives: for readers of the same bytes on other
  // threads. Taken before `submit`; every handle must go before the hasher.
  std::shared_ptr<const void> hold();
  // Hands the first `used` bytes of the buffer from `buffer` to the hasher.
  void submit(std::size_t used);
  // Waits for everything submitted; its digest as 64 lower-case hexadecimal
  // digits. The next byte submitted starts a new digest.
  Result<std::string> hexDigest();

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    unsigned holds = 0;
    bool hashed = false;  // and waiting for its holds to go
  };
  Status run();
  void halt(const Error& error);
  void release(std::size_t piece);
  // The hasher is done with `piece`; it is lent again once no hold is left.
  void doneHashing(std::size_t piece);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Piece> pieces_;
  std::deque<std::size_t> free_;     // pieces the producer may fill
  std::deque<std::size_t> pending_;  // pieces waiting to be hashed, in order
  std::size_t lent_ = SIZE_MAX;      // the piece `buffer` handed out
  bool busy_ = false;                // the hasher is on a piece
  Halt halt_;                        // stopped as the hasher ends; its failure sticks
  Sha256 hash_;
  WorkerThread thread_;
};

}  // namespace kelvane
