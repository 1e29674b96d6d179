/*
 * Uploads one object in numbered parts, sent by several threads while the caller is still writing.
 * write fills a part and queueFilled passes it on, waiting when enough are under way; each sender
 * uploads a part, files its etag and returns the buffer for reuse. The queue, the etags, the spare
 * buffers, the busy count and the first failure are shared under one mutex, with one condition
 * variable for each change. complete sends the rest, joins the senders and checks the stored size;
 * an upload that is not completed is aborted, at the latest by the destructor.
 */
#include "objstore/multipart_upload.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvane::objstore {

const Sentinel kErrObjectExists{"object already exists"};

namespace {

constexpr unsigned kMaxParts = 10'000;
constexpr unsigned kPartsPerSize = 2'000;

}  // namespace

MultipartUpload::MultipartUpload(std::shared_ptr<S3Client> client, ObjectUrl object, std::string uploadId,
                                 UploadOptions options)
    : client_(std::move(client)), object_(std::move(object)), uploadId_(std::move(uploadId)), options_(options) {
  // With no senders allowed, queueFilled would wait for a free place that never comes.
  options_.concurrency = std::max(options_.concurrency, 1U);
  filling_.number = 1;
}

Result<std::unique_ptr<MultipartUpload>> MultipartUpload::begin(std::shared_ptr<S3Client> client, ObjectUrl object,
                                                                UploadOptions options) {
  Result<std::string> id = client->createUpload(object);
  if (!id) return fail(id.error());
  std::unique_ptr<MultipartUpload> upload(
      new MultipartUpload(std::move(client), std::move(object), std::move(*id), options));
  if (Status started = upload->startSenders(); !started) {
    // Joins the senders that did start and drops the upload already created on the server.
    upload->abort();
    return fail(started.error());
  }
  return upload;
}

MultipartUpload::~MultipartUpload() { abort(); }

Status MultipartUpload::startSenders() {
  for (unsigned i = 0; i < options_.concurrency; ++i) {
    Result<WorkerThread> sender = WorkerThread::start([this] { return send(); });
    if (!sender) return fail(sender.error().context("upload " + object_.text()));
    senders_.push_back(std::move(*sender));
  }
  return {};
}

std::size_t MultipartUpload::partSize(unsigned number) const {
  // The size doubles every 2,000 parts, up to 16 times the first. From a base of 8 MiB, parts 1 to
  // 2000 hold 8 MiB, part 2001 holds 16 MiB and parts from 8001 on hold 128 MiB, so 10,000 parts
  // carry 62,000 times the base.
  return options_.partSize << std::min((number - 1) / kPartsPerSize, 4U);
}

// Each sender takes the oldest queued part; the first failure stops them all
// and is what every later write and the completion return.
Status MultipartUpload::send() {
  while (true) {
    Part part;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queued_.empty() || closing_ || failure_; });
      // A failure ends the sender with parts still queued, while closing lets it empty the queue
      // first.
      if (failure_ || queued_.empty()) return {};
      part = std::move(queued_.front());
      queued_.pop_front();
    }
    // Done without the lock, so that the senders upload side by side.
    Result<std::string> etag = client_->uploadPart(object_, uploadId_, part.number, part.bytes);
    const std::lock_guard lock(mutex_);
    if (etag) {
      // Parts may finish out of order: if part 3 is first, the list grows to three and slots 0 and
      // 1 stay empty until their parts are done.
      if (etags_.size() < part.number) etags_.resize(part.number);
      etags_[part.number - 1] = std::move(*etag);
    } else if (!failure_) {
      failure_ = etag.error();
    }
    // Clearing keeps the capacity, so queueFilled can hand the buffer out again without a new
    // allocation.
    part.bytes.clear();
    spare_.push_back(std::move(part.bytes));
    --busy_;
    changed_.notify_all();
  }
}

// Hands the filled part to the senders, first waiting for one of the parts
// in flight to finish when all of them are.
Status MultipartUpload::queueFilled() {
  if (filling_.number > kMaxParts) {
    return fail(fmt::format("upload {}: more than {} parts, the most S3 takes", object_.text(), kMaxParts));
  }
  std::unique_lock lock(mutex_);
  // busy_ counts a part from queueing until its sender is done, which bounds the full parts held
  // in memory to the number of senders.
  changed_.wait(lock, [&] { return busy_ < options_.concurrency || failure_; });
  if (failure_) return fail(*failure_);
  const unsigned next = filling_.number + 1;
  queued_.push_back(std::move(filling_));
  ++busy_;
  filling_ = Part{next, {}};
  if (!spare_.empty()) {
    filling_.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
  return {};
}

Status MultipartUpload::write(std::span<const std::uint8_t> bytes) {
  if (finished_) return fail(fmt::format("upload {}: already finished", object_.text()));
  while (!bytes.empty()) {
    const std::size_t size = partSize(filling_.number);
    if (filling_.bytes.capacity() < size) filling_.bytes.reserve(size);
    // Takes what still fits: with parts of 5 bytes, a write of 12 queues two parts and leaves 2
    // bytes for the next call.
    const std::size_t n = std::min(bytes.size(), size - filling_.bytes.size());
    filling_.bytes.insert(filling_.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    written_ += n;
    if (filling_.bytes.size() == size) {
      if (Status queued = queueFilled(); !queued) return queued;
    }
  }
  const std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return {};
}

Status MultipartUpload::stopSenders() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  Status joined;
  for (WorkerThread& sender : senders_) {
    // Joins each sender even after one has failed, and keeps the first failure.
    if (Status status = sender.join(); !status && joined) joined = status;
  }
  senders_.clear();
  return joined;
}

Status MultipartUpload::finish() {
  // The last part may be short, or the only one and empty.
  if (!filling_.bytes.empty() || filling_.number == 1) {
    if (Status queued = queueFilled(); !queued) return queued;
  }
  if (Status stopped = stopSenders(); !stopped) return stopped;
  // Read without the lock, as the senders have been joined by now.
  if (failure_) return fail(*failure_);
  if (Status completed = client_->completeUpload(object_, uploadId_, etags_); !completed) {
    if (completed.error().is(kErrPreconditionFailed)) {
      return fail(Error(kErrObjectExists).rewritten(fmt::format("object {} already exists", object_.text())));
    }
    return completed;
  }
  // Completed: there is no upload left to abort, whatever follows.
  finished_ = true;
  Result<ObjectInfo> info = client_->head(object_);
  if (!info) return fail(info.error().context("check the upload"));
  if (info->size != written_) {
    // The object is this upload's own (the key was free), and it is wrong.
    (void)client_->deleteObject(object_);
    return fail(fmt::format("upload {}: the object holds {} bytes, {} were sent; it is deleted", object_.text(),
                            info->size, written_));
  }
  return {};
}

Status MultipartUpload::complete() {
  if (finished_) return fail(fmt::format("upload {}: already finished", object_.text()));
  Status finished = finish();
  if (!finished) {
    // Does nothing if finish had already completed the upload and only the check after it failed.
    abort();
    return finished;
  }
  finished_ = true;
  return {};
}

void MultipartUpload::abort() {
  if (finished_) return;
  // Set first, so that a later abort, such as the destructor's, returns at once.
  finished_ = true;
  {
    const std::lock_guard lock(mutex_);
    // Wakes idle senders to leave without taking queued parts. One in the middle of a part
    // finishes that call, and the join below waits for it, so the server is told to abort only
    // when no part is still on its way.
    if (!failure_) failure_ = Error("upload aborted");
  }
  (void)stopSenders();
  if (Status aborted = client_->abortUpload(object_, uploadId_); !aborted) abortFailure_ = aborted.error();
}

}  // namespace kelvane::objstore
