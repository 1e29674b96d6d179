#include "objstore/object_reader.h"

#include <algorithm>
#include <cstring>

namespace kelvane::objstore {

ObjectReader::ObjectReader(std::shared_ptr<S3Client> client, ObjectUrl object, ObjectInfo info, std::uint64_t from,
                           ReadOptions options)
    : client_(std::move(client)),
      object_(std::move(object)),
      info_(std::move(info)),
      from_(std::min(from, info_.size)),
      options_(options),
      pieces_((info_.size - from_ + options_.pieceSize - 1) / options_.pieceSize) {}

Result<std::unique_ptr<ObjectReader>> ObjectReader::open(std::shared_ptr<S3Client> client, ObjectUrl object,
                                                         ObjectInfo info, std::uint64_t from, ReadOptions options) {
  options.pieceSize = std::max<std::size_t>(options.pieceSize, 1);
  options.readahead = std::max(options.readahead, 1U);
  std::unique_ptr<ObjectReader> reader(
      new ObjectReader(std::move(client), std::move(object), std::move(info), from, options));
  const auto fetchers = static_cast<unsigned>(std::min<std::uint64_t>(options.readahead, reader->pieces_));
  for (unsigned i = 0; i < fetchers; ++i) {
    Result<WorkerThread> fetcher = WorkerThread::start([raw = reader.get()] { return raw->fetch(); });
    if (!fetcher) return fail(fetcher.error().context("read " + reader->object_.text()));
    reader->fetchers_.push_back(std::move(*fetcher));
  }
  return reader;
}

ObjectReader::~ObjectReader() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (WorkerThread& fetcher : fetchers_) (void)fetcher.join();
}

// Each fetcher claims the next piece no further than `readahead` ahead of
// the reader, and files what it got, bytes or error, under the piece.
Status ObjectReader::fetch() {
  while (true) {
    std::uint64_t piece = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || claimed_ >= pieces_ || claimed_ < reading_ + options_.readahead; });
      if (closing_ || claimed_ >= pieces_) return {};
      piece = claimed_++;
    }
    const std::uint64_t offset = from_ + piece * options_.pieceSize;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(options_.pieceSize, info_.size - offset));
    Result<std::vector<std::uint8_t>> bytes = client_->getRange(object_, offset, length, info_.etag);
    const bool failed = !bytes.has_value();
    {
      const std::lock_guard lock(mutex_);
      fetched_.emplace(piece, std::move(bytes));
    }
    changed_.notify_all();
    if (failed) return {};
  }
}

Status ObjectReader::nextPiece() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return fetched_.contains(reading_); });
  const auto found = fetched_.find(reading_);
  Result<std::vector<std::uint8_t>> piece = std::move(found->second);
  fetched_.erase(found);
  ++reading_;
  lock.unlock();
  changed_.notify_all();
  if (!piece) return fail(piece.error());
  current_ = std::move(*piece);
  offset_ = 0;
  return {};
}

Result<std::size_t> ObjectReader::read(std::span<std::uint8_t> into) {
  if (failure_) return fail(*failure_);
  if (into.empty()) return 0;
  if (offset_ == current_.size()) {
    if (reading_ >= pieces_) return 0;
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
