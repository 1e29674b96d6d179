#include "support/hash/background_sha256.h"

namespace kelvane {
namespace {

// Enough in flight to ride out the unevenness of either side.
constexpr std::size_t kPieces = 4;
constexpr std::size_t kPieceSize = 1024 * 1024;

}  // namespace

BackgroundSha256::BackgroundSha256() : pieces_(kPieces) {
  for (std::size_t i = 0; i < kPieces; ++i) {
    pieces_[i].bytes.resize(kPieceSize);
    free_.push_back(i);
  }
  thread_ = std::thread([this] { run(); });
}

BackgroundSha256::~BackgroundSha256() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::span<std::uint8_t> BackgroundSha256::buffer() {
  std::unique_lock lock(mutex_);
  if (lent_ == SIZE_MAX) {
    changed_.wait(lock, [this] { return !free_.empty(); });
    lent_ = free_.front();
    free_.pop_front();
  }
  return pieces_[lent_].bytes;
}

void BackgroundSha256::submit(std::size_t used) {
  {
    const std::lock_guard lock(mutex_);
    if (lent_ == SIZE_MAX) return;
    pieces_[lent_].used = used;
    pending_.push_back(lent_);
    lent_ = SIZE_MAX;
  }
  changed_.notify_all();
}

std::string BackgroundSha256::hexDigest() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
  std::string digest = hash_.hexDigest();
  hash_ = Sha256();
  return digest;
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    const std::size_t piece = pending_.front();
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    hash_.update(std::span(pieces_[piece].bytes.data(), pieces_[piece].used));
    lock.lock();
    busy_ = false;
    free_.push_back(piece);
    changed_.notify_all();
  }
}

}  // namespace kelvane
