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
  Result<WorkerThread> started = WorkerThread::start([this] { return run(); }, [this](const Error& e) { halt(e); });
  if (!started) {
    halt_.record(started.error().context("hash"));
    return;
  }
  thread_ = std::move(*started);
}

BackgroundSha256::~BackgroundSha256() {
  {
    const std::lock_guard lock(mutex_);
    halt_.stop();
  }
  changed_.notify_all();
  // thread_, the last member, is joined first as the members go.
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

std::shared_ptr<const void> BackgroundSha256::hold() {
  std::size_t piece = 0;
  {
    const std::lock_guard lock(mutex_);
    if (lent_ == SIZE_MAX) return nullptr;
    piece = lent_;
    ++pieces_[piece].holds;
  }
  // Should the handle not be made, its deleter still runs.
  return {pieces_[piece].bytes.data(), [this, piece](const void*) { release(piece); }};
}

void BackgroundSha256::release(std::size_t piece) {
  {
    const std::lock_guard lock(mutex_);
    Piece& held = pieces_[piece];
    if (--held.holds > 0 || !held.hashed) return;
    held.hashed = false;
    free_.push_back(piece);
  }
  changed_.notify_all();
}

void BackgroundSha256::doneHashing(std::size_t piece) {
  if (pieces_[piece].holds > 0) {
    pieces_[piece].hashed = true;
  } else {
    free_.push_back(piece);
  }
}

void BackgroundSha256::submit(std::size_t used) {
  {
    const std::lock_guard lock(mutex_);
    if (lent_ == SIZE_MAX) return;
    pieces_[lent_].used = used;
    // Without a hasher the piece goes straight back: the digest is lost
    // already, and the producer must not wait for it.
    if (halt_.failed()) {
      doneHashing(lent_);
    } else {
      pending_.push_back(lent_);
    }
    lent_ = SIZE_MAX;
  }
  changed_.notify_all();
}

Result<std::string> BackgroundSha256::hexDigest() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return halt_.failed() || (pending_.empty() && !busy_); });
  if (Status s = halt_.status(); !s) return fail(s.error());
  std::string digest = hash_.hexDigest();
  hash_ = Sha256();
  return digest;
}

Status BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return halt_.stopped() || !pending_.empty(); });
    if (pending_.empty()) return {};
    const std::size_t piece = pending_.front();
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    hash_.update(std::span(pieces_[piece].bytes.data(), pieces_[piece].used));
    lock.lock();
    busy_ = false;
    doneHashing(piece);
    changed_.notify_all();
  }
}

// On the hasher's thread, which is ending: hands every piece back so that
// the producer never waits for one.
void BackgroundSha256::halt(const Error& error) {
  {
    const std::lock_guard lock(mutex_);
    halt_.record(error.context("hash"));
    busy_ = false;
    while (!pending_.empty()) {
      doneHashing(pending_.front());
      pending_.pop_front();
    }
  }
  changed_.notify_all();
}

}  // namespace kelvane
