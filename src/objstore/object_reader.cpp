/*
 * Streams an object in order while worker threads fetch pieces ahead of the reader. open() starts
 * the fetchers; each claims a piece, downloads it without holding the lock and files the outcome
 * by piece number, and read() takes the pieces out in number order. The claim counters, the
 * fetched map and the budget share the budget's mutex, and its condition variable carries news
 * both ways: a piece arrived, or room was freed.
 */
#include "objstore/object_reader.h"

#include <algorithm>
#include <cstring>

namespace kelvane::objstore {

ObjectReader::ObjectReader(std::shared_ptr<S3Client> client, ObjectUrl object, ObjectInfo info, std::uint64_t from,
                           ReadOptions options, std::shared_ptr<ReadAheadBudget> budget)
    : client_(std::move(client)),
      object_(std::move(object)),
      info_(std::move(info)),
      from_(std::min(from, info_.size)),
      options_(options),
      budget_(std::move(budget)),
      claimedUpTo_(from_),
      readUpTo_(from_) {}

Result<std::unique_ptr<ObjectReader>> ObjectReader::open(std::shared_ptr<S3Client> client, ObjectUrl object,
                                                         ObjectInfo info, std::uint64_t from, ReadOptions options,
                                                         std::shared_ptr<ReadAheadBudget> budget) {
  options.pieceSize = std::max<std::size_t>(options.pieceSize, 1);
  options.inFlight = std::max(options.inFlight, 1U);
  if (!budget) budget = std::make_shared<ReadAheadBudget>(options.inFlight * options.pieceSize);
  std::unique_ptr<ObjectReader> reader(
      new ObjectReader(std::move(client), std::move(object), std::move(info), from, options, std::move(budget)));
  const std::uint64_t left = reader->info_.size - reader->from_;
  // Rounded up, so 10 MiB left in 4 MiB pieces take three fetchers, and nothing left takes none;
  // read() then returns 0 without waiting for a piece.
  const auto fetchers = static_cast<unsigned>(
      std::min<std::uint64_t>(options.inFlight, (left + options.pieceSize - 1) / options.pieceSize));
  for (unsigned i = 0; i < fetchers; ++i) {
    Result<WorkerThread> fetcher = WorkerThread::start([raw = reader.get()] { return raw->fetch(); });
    if (!fetcher) return fail(fetcher.error().context("read " + reader->object_.text()));
    reader->fetchers_.push_back(std::move(*fetcher));
  }
  return reader;
}

ObjectReader::~ObjectReader() {
  {
    // Set under the lock so that a fetcher cannot test the flag, miss the change and then sleep
    // through the notification. The joins have to follow, since the fetchers use this object until
    // they return.
    const std::lock_guard lock(budget_->mutex_);
    closing_ = true;
  }
  budget_->changed_.notify_all();
  for (WorkerThread& fetcher : fetchers_) (void)fetcher.join();
  // What was fetched and never read goes back to the other streams.
  {
    const std::lock_guard lock(budget_->mutex_);
    for (const auto& [piece, fetched] : fetched_) budget_->free_ += fetched.charged;
    fetched_.clear();
  }
  budget_->changed_.notify_all();
}

std::optional<ObjectReader::Claim> ObjectReader::claim() {
  if (closing_ || claimedUpTo_ >= info_.size) return std::nullopt;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(options_.pieceSize, info_.size - claimedUpTo_));
  // The piece the reader takes next is free of charge, so an empty budget cannot stall the stream.
  // With inFlight 8 and reading_ at 5, pieces 6 to 12 need budget, and piece 13 has to wait for
  // the reader.
  const bool next = claimed_ == reading_;
  if (!next && (claimed_ - reading_ >= options_.inFlight || budget_->free_ < length)) return std::nullopt;
  const std::size_t charged = next ? 0 : length;
  budget_->free_ -= charged;
  Claim taken{.piece = claimed_++, .offset = claimedUpTo_, .length = length, .charged = charged};
  claimedUpTo_ += length;
  return taken;
}

// Each fetcher claims the next piece when it may, and files what it got,
// bytes or error, under the piece.
Status ObjectReader::fetch() {
  while (true) {
    std::optional<Claim> taken;
    {
      std::unique_lock lock(budget_->mutex_);
      while (!(taken = claim())) {
        if (closing_ || claimedUpTo_ >= info_.size) return {};
        budget_->changed_.wait(lock);
      }
    }
    Result<std::vector<std::uint8_t>> bytes = client_->getRange(object_, taken->offset, taken->length, info_.etag);
    const bool failed = !bytes.has_value();
    {
      const std::lock_guard lock(budget_->mutex_);
      fetched_.emplace(taken->piece, Fetched{.bytes = std::move(bytes), .charged = taken->charged});
    }
    budget_->changed_.notify_all();
    // Nothing after a failed piece is needed: the reader meets the error here, and read() keeps
    // failing from then on.
    if (failed) return {};
  }
}

Status ObjectReader::nextPiece() {
  std::unique_lock lock(budget_->mutex_);
  budget_->changed_.wait(lock, [&] { return fetched_.contains(reading_); });
  const auto found = fetched_.find(reading_);
  Result<std::vector<std::uint8_t>> piece = std::move(found->second.bytes);
  budget_->free_ += found->second.charged;
  fetched_.erase(found);
  // Moving on lets the following piece be claimed free and shifts the inFlight window, so fetchers
  // are woken even when no budget came back.
  ++reading_;
  lock.unlock();
  budget_->changed_.notify_all();
  if (!piece) return fail(piece.error());
  current_ = std::move(*piece);
  offset_ = 0;
  readUpTo_ += current_.size();
  return {};
}

Result<std::size_t> ObjectReader::read(std::span<std::uint8_t> into) {
  if (failure_) return fail(*failure_);
  if (into.empty()) return 0;
  // One call takes bytes from one piece at most and may fill less than `into`; 0 for a non-empty
  // `into` means the end.
  if (offset_ == current_.size()) {
    if (readUpTo_ >= info_.size) return 0;
    if (Status next = nextPiece(); !next) {
      failure_ = next.error();
      return fail(*failure_);
    }
  }
  const std::size_t n = std::min(into.size(), current_.size() - offset_);
  std::memcpy(into.data(), current_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace kelvane::objstore
