#include "backup/restore/load/parallel_inserter.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "mongo/handles.h"
#include "support/thread/guarded.h"

namespace kelvane::backup {
namespace {

// The queue between the producer and the workers holds at most this many
// batches per worker. The batches handed over and not yet inserted, queued or
// being sent, hold at most this many bytes of capacity beyond a single batch:
// the client copies each batch it sends, so this bounds memory at about twice
// it, whatever the document size and the number of workers.
constexpr std::size_t kQueuedPerWorker = 2;
constexpr std::size_t kInFlightBytes = 32u << 20;

// The producer's failure comes after every batch it handed over.
constexpr std::int64_t kAfterEveryBatch = std::numeric_limits<std::int64_t>::max();

}  // namespace

// Sends batches to the collection on one client, with the scratch space of a
// batch reused from one insert to the next.
class ParallelInserter::Writer {
 public:
  Writer(mongoc_client_t* client, const InsertTarget& target)
      : name_(target.collection),
        collection_(mongoc_client_get_collection(client, target.database.c_str(), target.collection.c_str())),
        views_(kInsertBatchSize) {
    pointers_.reserve(kInsertBatchSize);
    // One stream of ordered inserts stores the documents in the archived
    // order, which is the natural order find() reads back; several workers
    // keep no order anyway, and unordered lets the server go on past a
    // refused document.
    BSON_APPEND_BOOL(options_.get(), "ordered", target.workers <= 1);
    // The client's own checks (empty field names, for one) would refuse
    // documents a server stored and takes back; the server is the judge.
    BSON_APPEND_BOOL(options_.get(), "validate", false);
  }

  // Sends the batch; `inserted` is how many of its documents the server
  // took, which a failed insert may leave above zero.
  Status insert(const DocumentBatch& batch, std::int64_t& inserted) {
    inserted = 0;
    pointers_.clear();
    for (std::size_t i = 0; i < batch.documents.size(); ++i) {
      const std::span<const std::uint8_t> document = batch.documents[i];
      // The client copies a document element by element, so one whose
      // elements do not fill its declared length would reach the server as
      // another document: such a batch is not sent at all.
      const std::int64_t number = batch.first + static_cast<std::int64_t>(i) + 1;
      if (!bson_init_static(&views_[i], document.data(), document.size())) {
        return kelvane::fail(fmt::format("insert into {}: document {} does not end in a zero byte", name_, number));
      }
      bson_error_t invalid;
      if (!bson_validate_with_error(&views_[i], BSON_VALIDATE_NONE, &invalid)) {
        return kelvane::fail(
            fmt::format("insert into {}: document {} is not well-formed BSON: {}", name_, number, invalid.message));
      }
      pointers_.push_back(&views_[i]);
    }
    bson_error_t error;
    mongo::Document reply;
    const bool sent = mongoc_collection_insert_many(collection_.get(), pointers_.data(), pointers_.size(),
                                                    options_.get(), reply.get(), &error);
    bson_iter_t count;
    if (bson_iter_init_find(&count, reply.get(), "insertedCount") && BSON_ITER_HOLDS_NUMBER(&count)) {
      inserted = bson_iter_as_int64(&count);
    }
    if (!sent) return kelvane::fail(mongo::toError(error).context(fmt::format("insert into {}", name_)));
    inserted = static_cast<std::int64_t>(batch.documents.size());
    return {};
  }

 private:
  const std::string& name_;
  mongo::CollectionPtr collection_;
  mongo::Document options_;
  std::vector<bson_t> views_;
  std::vector<const bson_t*> pointers_;
};

ParallelInserter::ParallelInserter(InsertTarget target, InsertWatch watch)
    : target_(std::move(target)), watch_(std::move(watch)) {
  if (target_.workers == 0 || target_.pool == nullptr) target_.workers = 1;
  if (!threaded()) inlineWriter_ = std::make_unique<Writer>(target_.client, target_);
}

ParallelInserter::~ParallelInserter() {
  {
    const std::lock_guard lock(mutex_);
    drop();
  }
  stop();
}

bool ParallelInserter::submit(DocumentBatch batch) {
  if (batch.documents.empty()) return !failed();
  if (failed()) return false;
  if (Status go = checkStop(watch_.stopRequested); !go) {
    record(batch.first, go.error());
    return false;
  }
  handedOver_ = batch.first + static_cast<std::int64_t>(batch.documents.size());

  if (!threaded()) {
    std::int64_t inserted = 0;
    const Status sent = inlineWriter_->insert(batch, inserted);
    if (inserted > 0) count(inserted);
    if (!sent) {
      record(batch.first, sent.error());
      return false;
    }
    return true;
  }

  if (workers_.empty()) start();
  std::unique_lock lock(mutex_);
  const std::size_t bytes = batch.bytes.capacity();
  room_.wait(lock, [&] {
    return failure_ || inFlightBytes_ == 0 ||
           (queue_.size() < kQueuedPerWorker * workers_.size() && inFlightBytes_ + bytes <= kInFlightBytes);
  });
  if (failure_) return false;
  inFlightBytes_ += bytes;
  queue_.push_back(std::move(batch));
  lock.unlock();
  queued_.notify_one();
  return true;
}

void ParallelInserter::fail(Error error) { record(kAfterEveryBatch, std::move(error)); }

Result<std::int64_t> ParallelInserter::finish() {
  stop();
  if (failure_) return std::unexpected(failure_->error);
  return inserted_.load();
}

void ParallelInserter::record(std::int64_t position, Error error) {
  {
    const std::lock_guard lock(mutex_);
    keep(position, std::move(error));
  }
  room_.notify_all();
  queued_.notify_all();
}

void ParallelInserter::keep(std::int64_t position, Error error) {
  if (!failure_ || position < failure_->position) failure_ = Failure{position, std::move(error)};
}

bool ParallelInserter::failed() {
  const std::lock_guard lock(mutex_);
  return failure_.has_value();
}

void ParallelInserter::drop() {
  for (const DocumentBatch& batch : queue_) inFlightBytes_ -= batch.bytes.capacity();
  queue_.clear();
}

void ParallelInserter::count(std::int64_t added) {
  const std::lock_guard lock(progress_);
  const std::int64_t total = inserted_.fetch_add(added) + added;
  if (watch_.onBatch) watch_.onBatch(total);
}

void ParallelInserter::start() {
  for (std::size_t i = 0; i < target_.workers; ++i) {
    // Whatever ends a worker early fails the collection, so that the
    // producer stops and finish returns the failure.
    Result<WorkerThread> worker =
        WorkerThread::start([this] { return work(); }, [this](const Error& error) { record(kAfterEveryBatch, error); });
    if (!worker) {
      // Fewer workers still get the collection in; none cannot.
      if (workers_.empty()) {
        record(handedOver_, worker.error().context(
                                fmt::format("insert into {}: cannot start an insert worker", target_.collection)));
      }
      break;
    }
    workers_.push_back(std::move(*worker));
  }
}

Status ParallelInserter::work() {
  std::optional<mongo::PooledClient> client;
  std::optional<Writer> writer;
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return failure_ || closed_ || !queue_.empty(); });
    // A stop ends the intake here too, so that batches already queued are
    // dropped rather than awaited.
    if (!failure_ && !queue_.empty()) {
      if (Status go = checkStop(watch_.stopRequested); !go) {
        keep(queue_.front().first, go.error());
        room_.notify_all();
        queued_.notify_all();
      }
    }
    // Batches are queued in order, so once one lies at or past the failure
    // all do. Those before it still go in, as they would with one worker.
    if (failure_ && !queue_.empty() && queue_.front().first >= failure_->position) drop();
    if (queue_.empty()) {
      if (failure_ || closed_) return {};
      continue;
    }
    DocumentBatch batch = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();

    // An exception here (out of memory, say) fails this batch, as an
    // error from the server would.
    std::int64_t inserted = 0;
    const Status sent = guarded(fmt::format("insert into {}", target_.collection), [&]() -> Status {
      // Taken with the first batch, so that a worker with nothing to do
      // holds no connection.
      if (!client) {
        client.emplace(target_.pool);
        if (client->get() != nullptr) writer.emplace(client->get(), target_);
      }
      if (!writer) {
        return kelvane::fail(fmt::format("insert into {}: no client free in the connection pool", target_.collection));
      }
      return writer->insert(batch, inserted);
    });
    if (inserted > 0) count(inserted);
    if (!sent) record(batch.first, sent.error());
    const std::size_t bytes = batch.bytes.capacity();
    batch = {};  // freed before another batch may come in its place
    lock.lock();
    inFlightBytes_ -= bytes;
    room_.notify_one();
  }
}

void ParallelInserter::stop() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
  // Joins them; a worker's failure has been recorded already.
  workers_.clear();
}

}  // namespace kelvane::backup
