#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "objstore/object_url.h"
#include "objstore/s3_client.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"
#include "support/thread/worker_thread.h"

namespace kelvane::objstore {

struct ReadOptions {
  std::size_t pieceSize = std::size_t{4} << 20;
  // Pieces one stream has in flight or fetched ahead of its reader, at most.
  unsigned inFlight = 8;
};

// The bytes that every stream of one object may hold fetched ahead of its
// reader, together, beyond the piece each reader holds and the one it reads
// next, which every stream may always have: several streams read at once
// (checks beside a checking pass, the members a restore loads side by side)
// share one bound. Memory is then at most this plus two pieces a stream.
class ReadAheadBudget {
 public:
  explicit ReadAheadBudget(std::size_t bytes) : free_(bytes) {}
  ReadAheadBudget(const ReadAheadBudget&) = delete;
  ReadAheadBudget& operator=(const ReadAheadBudget&) = delete;

 private:
  friend class ObjectReader;
  // Every stream's state is under this one lock, so that a piece a stream
  // gives back wakes the fetchers of the others.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_;
};

// An object read from a byte on as consecutive ranged GETs, several in
// flight ahead of the reader, each with If-Match on the ETag given: a read
// fails with kErrPreconditionFailed as soon as the object is another one
// than the ETag names, so a stream never mixes two objects' bytes. Each range
// is tried again on its own after a transient failure.
//
// Fetchers claim pieces in order. The piece the reader takes next is always
// claimed as soon as a fetcher is free; a piece beyond it only within the
// stream's `inFlight` and while the budget has room for it, which it holds
// until the reader takes the piece. The reader never waits on budget another
// stream holds, so streams read by one thread in turn cannot hold each other
// up.
class ObjectReader : public ByteSource {
 public:
  // Reads `object`, `info` as a HEAD gave it, from byte `from` to its end,
  // ahead as far as `budget` lets it (one of its own, of `inFlight` pieces,
  // when none is given).
  static Result<std::unique_ptr<ObjectReader>> open(std::shared_ptr<S3Client> client, ObjectUrl object, ObjectInfo info,
                                                    std::uint64_t from, ReadOptions options = {},
                                                    std::shared_ptr<ReadAheadBudget> budget = nullptr);
  ~ObjectReader() override;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  struct Fetched {
    Result<std::vector<std::uint8_t>> bytes;
    std::size_t charged = 0;  // taken from the budget
  };
  struct Claim {
    std::uint64_t piece = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::size_t charged = 0;
  };

  ObjectReader(std::shared_ptr<S3Client> client, ObjectUrl object, ObjectInfo info, std::uint64_t from,
               ReadOptions options, std::shared_ptr<ReadAheadBudget> budget);
  Status fetch();  // one fetcher's loop
  // The next piece to fetch, taking budget for it when it lies beyond the
  // reader's next; none when there is nothing to claim now. Under the lock.
  std::optional<Claim> claim();
  Status nextPiece();

  std::shared_ptr<S3Client> client_;
  ObjectUrl object_;
  ObjectInfo info_;
  std::uint64_t from_;
  ReadOptions options_;
  std::shared_ptr<ReadAheadBudget> budget_;
  std::vector<WorkerThread> fetchers_;

  // Under budget_->mutex_.
  std::uint64_t claimed_ = 0;      // the next piece a fetcher takes
  std::uint64_t claimedUpTo_ = 0;  // where it begins in the object
  std::uint64_t reading_ = 0;      // the piece the reader takes next
  std::map<std::uint64_t, Fetched> fetched_;
  bool closing_ = false;

  std::vector<std::uint8_t> current_;  // the piece being read, the reader's alone
  std::size_t offset_ = 0;
  std::uint64_t readUpTo_ = 0;    // the end of current_ in the object
  std::optional<Error> failure_;  // sticky, the reader's alone
};

}  // namespace kelvane::objstore
