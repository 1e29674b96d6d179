#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "objstore/object_url.h"
#include "objstore/s3_client.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"
#include "support/thread/worker_thread.h"

namespace kelvane::objstore {

struct ReadOptions {
  std::size_t pieceSize = std::size_t{8} << 20;
  // Pieces asked for at once ahead of the reader; memory holds these and the
  // one being read.
  unsigned readahead = 4;
};

// An object read from a byte on as consecutive ranged GETs, several in
// flight, each with If-Match on the ETag given: a read fails with
// kErrPreconditionFailed as soon as the object is another one than the ETag
// names, so a stream never mixes two objects' bytes. Each range is tried
// again on its own after a transient failure.
class ObjectReader : public ByteSource {
 public:
  // Reads `object`, `info` as a HEAD gave it, from byte `from` to its end.
  static Result<std::unique_ptr<ObjectReader>> open(std::shared_ptr<S3Client> client, ObjectUrl object, ObjectInfo info,
                                                    std::uint64_t from, ReadOptions options = {});
  ~ObjectReader() override;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  ObjectReader(std::shared_ptr<S3Client> client, ObjectUrl object, ObjectInfo info, std::uint64_t from,
               ReadOptions options);
  Status fetch();  // one fetcher's loop
  Status nextPiece();

  std::shared_ptr<S3Client> client_;
  ObjectUrl object_;
  ObjectInfo info_;
  std::uint64_t from_;
  ReadOptions options_;
  std::uint64_t pieces_;  // in [from, size)
  std::vector<WorkerThread> fetchers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t claimed_ = 0;  // the next piece a fetcher takes
  std::uint64_t reading_ = 0;  // the piece the reader is at
  std::map<std::uint64_t, Result<std::vector<std::uint8_t>>> fetched_;
  bool closing_ = false;

  std::vector<std::uint8_t> current_;  // the piece being read, the reader's alone
  std::size_t offset_ = 0;
  std::optional<Error> failure_;  // sticky, the reader's alone
};

}  // namespace kelvane::objstore
