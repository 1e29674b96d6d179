/*
 * Hands streams to hashers in rotation and queues each callback until its digest is collected, on
 * the producer's thread.
 */
#include "support/hash/sha256_pool.h"

#include <algorithm>

namespace kelvane {

Sha256Pool::Sha256Pool(unsigned hashers) : hashers_(std::max(1u, hashers)) {}

BackgroundSha256& Sha256Pool::begin(std::function<void(std::string)> onDigest) {
  const std::size_t hasher = next_;
  // With three hashers, the fourth stream returns to hasher 0 and first waits for stream one's
  // digest.
  next_ = (next_ + 1) % hashers_.size();
  // Taken in turn, the hasher's last stream is the oldest one owed.
  while (std::any_of(owed_.begin(), owed_.end(), [hasher](const Owed& owed) { return owed.hasher == hasher; })) {
    handOldest();
  }
  if (!hashers_[hasher]) hashers_[hasher] = std::make_unique<BackgroundSha256>();
  owed_.push_back({hasher, std::move(onDigest)});
  return *hashers_[hasher];
}

Status Sha256Pool::finish() {
  while (!owed_.empty()) handOldest();
  return halt_.status();
}

void Sha256Pool::handOldest() {
  // Dequeued before the wait, so a failed stream also leaves the queue and the calling loops end.
  Owed owed = std::move(owed_.front());
  owed_.pop_front();
  Result<std::string> digest = hashers_[owed.hasher]->hexDigest();
  if (!digest) {
    halt_.record(digest.error());
    return;
  }
  owed.onDigest(std::move(*digest));
}

}  // namespace kelvane
