#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "objstore/object_url.h"
#include "objstore/s3_client.h"
#include "support/error/error.h"
#include "support/io/byte_sink.h"
#include "support/thread/worker_thread.h"

namespace kelvane::objstore {

// The key is taken: the completion found an object there and left it.
extern const Sentinel kErrObjectExists;  // "object already exists"

struct UploadOptions {
  // The first 2,000 parts are this large, the next 2,000 twice as large, and
  // so on: S3 takes at most 10,000 parts, and an archive's size is not known
  // before it is written. At 8 MiB that is some 490 GB in all.
  std::size_t partSize = std::size_t{8} << 20;
  // Parts sent at once; memory holds these and the one being filled.
  unsigned concurrency = 4;
};

// An object written as the parts of one multipart upload, sent while later
// bytes are still being written: nothing is kept but the parts in flight.
// Each part is sent from its bytes in memory, and sent again from them when
// the service fails it transiently. No object exists until complete() makes
// it, and only if none of that key exists; on any failure, and when
// destroyed uncompleted, the upload is aborted so that no parts are left
// behind.
class MultipartUpload : public ByteSink {
 public:
  static Result<std::unique_ptr<MultipartUpload>> begin(std::shared_ptr<S3Client> client, ObjectUrl object,
                                                        UploadOptions options = {});
  ~MultipartUpload() override;
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  // Fails, from then on, once a part has failed.
  Status write(std::span<const std::uint8_t> bytes) override;
  // Sends what is left, waits for every part, completes the upload (failing
  // with kErrObjectExists when the key is taken) and checks that the object
  // holds every byte written. The upload is aborted when any of it fails.
  Status complete();
  // Stops sending and aborts the upload, once; a failure to abort is kept
  // for abortFailure, so that a caller on its way out can name what was left.
  void abort();
  const std::optional<Error>& abortFailure() const { return abortFailure_; }

  const ObjectUrl& object() const { return object_; }
  const std::string& uploadId() const { return uploadId_; }
  std::uint64_t bytesWritten() const { return written_; }

 private:
  struct Part {
    unsigned number = 0;
    std::vector<std::uint8_t> bytes;
  };

  MultipartUpload(std::shared_ptr<S3Client> client, ObjectUrl object, std::string uploadId, UploadOptions options);
  Status startSenders();
  Status send();  // one sender's loop
  Status queueFilled();
  Status stopSenders();
  std::size_t partSize(unsigned number) const;
  Status finish();

  std::shared_ptr<S3Client> client_;
  ObjectUrl object_;
  std::string uploadId_;
  UploadOptions options_;
  std::uint64_t written_ = 0;
  Part filling_;
  std::vector<WorkerThread> senders_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Part> queued_;
  unsigned busy_ = 0;  // parts queued or being sent
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::string> etags_;  // by part number, from 1
  std::optional<Error> failure_;    // the first part that failed
  bool closing_ = false;

  bool finished_ = false;  // completed or aborted
  std::optional<Error> abortFailure_;
};

}  // namespace kelvane::objstore
