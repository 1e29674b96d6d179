#include "backup/restore/load/parallel_inserter.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <utility>

#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// The queue between the producer and the workers holds at most this many
// batches per worker and, beyond a single batch, at most this many bytes:
// enough to keep every worker busy, little enough to keep memory flat.
constexpr std::size_t kQueuedPerWorker = 2;
constexpr std::size_t kQueuedBytes = 32u << 20;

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
    BSON_APPEND_BOOL(options_.get(), "ordered", false);
    // The client's own checks (empty field names, for one) would refuse
    // documents a server stored and takes back; the server is the judge.
    BSON_APPEND_BOOL(options_.get(), "validate", false);
  }

  Status insert(const DocumentBatch& batch) {
    pointers_.clear();
    for (std::size_t i = 0; i < batch.documents.size(); ++i) {
      const std::span<const std::uint8_t> document = batch.documents[i];
      // The client cannot carry a document that lacks its closing zero byte.
      if (!bson_init_static(&views_[i], document.data(), document.size())) {
        return kelvane::fail(fmt::format("insert into {}: document {} does not end in a zero byte", name_,
                                         batch.first + static_cast<std::int64_t>(i) + 1));
      }
      pointers_.push_back(&views_[i]);
    }
    bson_error_t error;
    if (!mongoc_collection_insert_many(collection_.get(), pointers_.data(), pointers_.size(), options_.get(), nullptr,
                                       &error)) {
      return kelvane::fail(mongo::toError(error).context(fmt::format("insert into {}", name_)));
    }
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
    queue_.clear();
    queuedBytes_ = 0;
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
    if (Status inserted = inlineWriter_->insert(batch); !inserted) {
      record(batch.first, inserted.error());
      return false;
    }
    count(batch.documents.size());
    return true;
  }

  if (workers_.empty()) start();
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] {
    return failure_ || queue_.empty() ||
           (queue_.size() < kQueuedPerWorker * workers_.size() && queuedBytes_ + batch.bytes.size() <= kQueuedBytes);
  });
  if (failure_) return false;
  queuedBytes_ += batch.bytes.size();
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

void ParallelInserter::count(std::size_t documents) {
  const std::lock_guard lock(progress_);
  const auto added = static_cast<std::int64_t>(documents);
  const std::int64_t total = inserted_.fetch_add(added) + added;
  if (watch_.onBatch) watch_.onBatch(total);
}

void ParallelInserter::start() {
  for (std::size_t i = 0; i < target_.workers; ++i) {
    try {
      workers_.emplace_back(&ParallelInserter::work, this);
    } catch (const std::system_error& e) {
      // Fewer workers still get the collection in; none cannot.
      if (workers_.empty())
        record(handedOver_, Error(e.what()).context(
                                fmt::format("insert into {}: cannot start an insert worker", target_.collection)));
      break;
    }
  }
}

void ParallelInserter::work() {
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
    if (failure_ && !queue_.empty() && queue_.front().first >= failure_->position) {
      queue_.clear();
      queuedBytes_ = 0;
    }
    if (queue_.empty()) {
      if (failure_ || closed_) return;
      continue;
    }
    DocumentBatch batch = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= batch.bytes.size();
    lock.unlock();
    room_.notify_one();

    // Taken with the first batch, so that a worker with nothing to do holds
    // no connection.
    if (!client) {
      client.emplace(target_.pool);
      if (client->get() != nullptr) writer.emplace(client->get(), target_);
    }
    Status inserted =
        writer
            ? writer->insert(batch)
            : kelvane::fail(fmt::format("insert into {}: no client free in the connection pool", target_.collection));
    if (inserted) {
      count(batch.documents.size());
    } else {
      record(batch.first, inserted.error());
    }
    lock.lock();
  }
}

void ParallelInserter::stop() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace kelvane::backup
