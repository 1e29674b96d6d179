#include "backup/restore/load/insert_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "mongo/handles.h"
#include "support/thread/guarded.h"

namespace kelvane::backup {
namespace {

// The queues hold at most this many batches per thread. The batches handed
// over and not yet inserted, queued or being sent, hold at most this many
// bytes of capacity beyond a single batch: the client copies each batch it
// sends, so this bounds memory at about twice it, whatever the document size,
// the number of threads and of collections at once.
constexpr std::size_t kQueuedPerThread = 2;
constexpr std::size_t kInFlightBytes = 24u << 20;

}  // namespace

// Sends batches on one client, with the scratch space of a batch reused from
// one insert to the next, whatever the collection.
class InsertPool::Sender {
 public:
  explicit Sender(mongoc_client_t* client) : client_(client), views_(kInsertBatchSize) {
    pointers_.reserve(kInsertBatchSize);
  }

  mongoc_client_t* client() const { return client_; }

  // Sends the batch; `inserted` is how many of its documents the server
  // took, which a failed insert may leave above zero.
  Status insert(const std::string& database, const CollectionLoad& load, const DocumentBatch& batch,
                std::int64_t& inserted) {
    inserted = 0;
    pointers_.clear();
    for (std::size_t i = 0; i < batch.documents.size(); ++i) {
      const std::span<const std::uint8_t> document = batch.documents[i];
      // The client copies a document element by element, so one whose
      // elements do not fill its declared length would reach the server as
      // another document: such a batch is not sent at all.
      const std::int64_t number = batch.first + static_cast<std::int64_t>(i) + 1;
      if (!bson_init_static(&views_[i], document.data(), document.size())) {
        return kelvane::fail(fmt::format("insert into {}: document {} does not end in a zero byte", load.name, number));
      }
      bson_error_t invalid;
      if (!bson_validate_with_error(&views_[i], BSON_VALIDATE_NONE, &invalid)) {
        return kelvane::fail(
            fmt::format("insert into {}: document {} is not well-formed BSON: {}", load.name, number, invalid.message));
      }
      pointers_.push_back(&views_[i]);
    }
    const mongo::CollectionPtr collection(mongoc_client_get_collection(client_, database.c_str(), load.name.c_str()));
    mongo::Document options;
    // One stream of ordered inserts stores the documents in the order handed
    // over, which is the natural order find() reads back; several streams
    // keep no order anyway, and unordered lets the server go on past a
    // refused document.
    BSON_APPEND_BOOL(options.get(), "ordered", load.streams <= 1);
    // The client's own checks (empty field names, for one) would refuse
    // documents a server stored and takes back; the server is the judge.
    BSON_APPEND_BOOL(options.get(), "validate", false);
    bson_error_t error;
    mongo::Document reply;
    const bool sent = mongoc_collection_insert_many(collection.get(), pointers_.data(), pointers_.size(), options.get(),
                                                    reply.get(), &error);
    bson_iter_t count;
    if (bson_iter_init_find(&count, reply.get(), "insertedCount") && BSON_ITER_HOLDS_NUMBER(&count)) {
      inserted = bson_iter_as_int64(&count);
    }
    if (!sent) return kelvane::fail(mongo::toError(error).context(fmt::format("insert into {}", load.name)));
    inserted = static_cast<std::int64_t>(batch.documents.size());
    return {};
  }

 private:
  mongoc_client_t* client_;
  std::vector<bson_t> views_;
  std::vector<const bson_t*> pointers_;
};

InsertPool::InsertPool(InsertPoolSettings settings) : settings_(std::move(settings)) {
  if (settings_.collectionsAtOnce == 0) settings_.collectionsAtOnce = 1;
  if (settings_.pool != nullptr && settings_.threads > 1) startThreads();
  if (!threaded()) inlineSender_ = std::make_unique<Sender>(settings_.client);
}

InsertPool::~InsertPool() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    for (Collection& c : collections_) drop(c);
  }
  work_.notify_all();
  threads_.clear();  // joins them
}

void InsertPool::startThreads() {
  for (std::size_t i = 0; i < settings_.threads; ++i) {
    // Whatever ends a thread early stops the pool, so that the producer and
    // wait() do not wait on it.
    Result<WorkerThread> thread =
        WorkerThread::start([this] { return work(); }, [this](const Error& error) { halt(error); });
    // Fewer threads still get the collections in, and none leaves the
    // caller's thread to send them.
    if (!thread) break;
    threads_.push_back(std::move(*thread));
  }
}

std::optional<InsertPool::Id> InsertPool::begin(CollectionLoad load) {
  if (load.streams == 0) load.streams = 1;
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return loading_ < settings_.collectionsAtOnce || failed() || !threaded(); });
  if (failed()) return std::nullopt;
  const bool prepared = !load.prepare;
  collections_.push_back(Collection{.load = std::move(load), .prepared = prepared});
  ++loading_;
  const Id id = collections_.size() - 1;
  if (threaded()) {
    lock.unlock();
    if (!prepared) work_.notify_all();
  } else if (!prepared) {
    prepare(id, lock, [this] { return settings_.client; });
  }
  return id;
}

void InsertPool::waitForRoom(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  if (!threaded()) return;
  room_.wait(lock, [&] { return failed() || inFlightBytes_ == 0 || inFlightBytes_ + bytes <= kInFlightBytes; });
}

bool InsertPool::submit(Id collection, DocumentBatch batch) {
  std::unique_lock lock(mutex_);
  Collection& c = collections_[collection];
  if (batch.documents.empty()) return !stopped(collection, c);
  if (stopped(collection, c)) return false;
  if (Status go = checkStop(settings_.stopRequested); !go) {
    keep(collection, batch.first, go.error());
    return false;
  }
  c.handedOver = batch.first + static_cast<std::int64_t>(batch.documents.size());
  if (!threaded()) {
    lock.unlock();
    sendInline(collection, batch);
    lock.lock();
    return !stopped(collection, c);
  }
  const std::size_t bytes = batch.bytes.capacity();
  // A failure in a collection begun later stops that one, not this.
  room_.wait(lock, [&] {
    return stopped(collection, c) || inFlightBytes_ == 0 ||
           (queued_ < kQueuedPerThread * threads_.size() && inFlightBytes_ + bytes <= kInFlightBytes);
  });
  if (stopped(collection, c)) return false;
  inFlightBytes_ += bytes;
  ++queued_;
  c.queue.push_back(std::move(batch));
  lock.unlock();
  work_.notify_all();
  return true;
}

void InsertPool::fail(Id collection, Error error) {
  {
    const std::lock_guard lock(mutex_);
    collections_[collection].closed = true;
    keep(collection, kAfterEveryBatch, std::move(error));
  }
  work_.notify_all();
}

void InsertPool::close(Id collection) {
  {
    const std::lock_guard lock(mutex_);
    collections_[collection].closed = true;
    settle(collection);
  }
  if (!threaded()) {
    finishInline(collection);
    return;
  }
  work_.notify_all();
}

void InsertPool::halt(Error error) {
  {
    const std::lock_guard lock(mutex_);
    if (!haltError_) haltError_ = std::move(error);
    halted_ = true;
    for (Id id = 0; id < collections_.size(); ++id) {
      drop(collections_[id]);
      settle(id);
    }
  }
  room_.notify_all();
  work_.notify_all();
}

Status InsertPool::wait() {
  std::unique_lock lock(mutex_);
  for (Id id = 0; id < collections_.size(); ++id) {
    collections_[id].closed = true;
    settle(id);
  }
  work_.notify_all();
  settled_.wait(lock, [&] { return loading_ == 0 || !threaded(); });
  closing_ = true;
  lock.unlock();
  work_.notify_all();
  // Joins them; a thread's failure has stopped the pool already.
  threads_.clear();
  if (firstFailed_) return std::unexpected(collections_[*firstFailed_].failure->error);
  if (haltError_) return std::unexpected(*haltError_);
  return {};
}

std::int64_t InsertPool::inserted(Id collection) {
  const std::lock_guard lock(progress_);
  return collections_[collection].inserted;
}

void InsertPool::keep(Id collection, std::int64_t position, Error error) {
  Collection& c = collections_[collection];
  if (error.is(kErrInterrupted)) halted_ = true;
  if (!c.failure || position < c.failure->position) c.failure = Failure{position, std::move(error)};
  if (!firstFailed_ || collection < *firstFailed_) firstFailed_ = collection;
  for (Id id = 0; id < collections_.size(); ++id) {
    Collection& other = collections_[id];
    if (halted_ || id > *firstFailed_) {
      drop(other);
    } else if (other.failure) {
      // Batches are queued in order, so once one lies at or past the failure
      // all do. Those before it still go in, as they would one at a time.
      while (!other.queue.empty() && other.queue.back().first >= other.failure->position) {
        inFlightBytes_ -= other.queue.back().bytes.capacity();
        other.queue.pop_back();
        --queued_;
      }
    }
    settle(id);
  }
  room_.notify_all();
  work_.notify_all();
}

bool InsertPool::stopped(Id collection, const Collection& c) const {
  return halted_ || c.failure || (firstFailed_ && collection > *firstFailed_);
}

void InsertPool::settle(Id collection) {
  Collection& c = collections_[collection];
  // A collection that is whole ends with its finish step.
  if (c.ended || c.running > 0 || !c.queue.empty() || !stopped(collection, c)) return;
  c.ended = true;
  --loading_;
  room_.notify_all();
  settled_.notify_all();
}

void InsertPool::drop(Collection& c) {
  for (const DocumentBatch& batch : c.queue) inFlightBytes_ -= batch.bytes.capacity();
  queued_ -= c.queue.size();
  c.queue.clear();
}

std::optional<InsertPool::Id> InsertPool::nextWork() {
  bool earlierUnprepared = false;
  for (Id id = firstOpen_; id < collections_.size(); ++id) {
    const Collection& c = collections_[id];
    if (c.ended) {
      if (id == firstOpen_) ++firstOpen_;
      continue;
    }
    if (!c.prepared) {
      // Prepared one after another, and its batches wait for it, so that a
      // collection whose drop or create fails leaves every later one as it
      // was; collections prepared before it load on meanwhile.
      if (!earlierUnprepared && c.running == 0 && !stopped(id, c)) return id;
      earlierUnprepared = true;
      continue;
    }
    if (c.running >= c.load.streams) continue;
    if (!c.queue.empty()) return id;
    if (c.closed && c.running == 0 && !stopped(id, c)) return id;  // its finish step
  }
  return std::nullopt;
}

Status InsertPool::work() {
  std::optional<mongo::PooledClient> client;
  std::optional<Sender> sender;
  // Taken with the first step, so that a thread with nothing to do holds no
  // connection; false when the pool gave none.
  const auto takeClient = [&] {
    if (!client) {
      client.emplace(settings_.pool);
      if (client->get() != nullptr) sender.emplace(client->get());
    }
    return sender.has_value();
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Id> next;
    work_.wait(lock, [&] { return closing_ || (next = nextWork()).has_value(); });
    if (!next) return {};
    Collection& c = collections_[*next];
    if (!c.prepared) {
      prepare(*next, lock, [&]() -> mongoc_client_t* { return takeClient() ? sender->client() : nullptr; });
      continue;
    }
    if (!c.queue.empty()) {
      // A stop ends the intake here too, so that batches already queued are
      // dropped rather than awaited.
      if (Status go = checkStop(settings_.stopRequested); !go) {
        keep(*next, c.queue.front().first, go.error());
        continue;
      }
      DocumentBatch batch = std::move(c.queue.front());
      c.queue.pop_front();
      --queued_;
      ++c.running;
      lock.unlock();
      // An exception here (out of memory, say) fails this batch, as an
      // error from the server would.
      std::int64_t inserted = 0;
      const Status sent = guarded(fmt::format("insert into {}", c.load.name), [&]() -> Status {
        if (!takeClient()) {
          return kelvane::fail(fmt::format("insert into {}: no client free in the connection pool", c.load.name));
        }
        return sender->insert(settings_.database, c.load, batch, inserted);
      });
      if (inserted > 0) count(c, inserted);
      const std::size_t bytes = batch.bytes.capacity();
      const std::int64_t first = batch.first;
      batch = {};  // freed before another batch may come in its place
      lock.lock();
      --c.running;
      inFlightBytes_ -= bytes;
      if (!sent) keep(*next, first, sent.error());
      settle(*next);
      room_.notify_all();
      work_.notify_all();
      continue;
    }
    // Every batch is in: the finish step, with the collection held by this
    // thread until it is done.
    ++c.running;
    lock.unlock();
    const Status finished = guarded(fmt::format("finish {}", c.load.name), [&]() -> Status {
      if (!c.load.finish) return {};
      if (!takeClient()) {
        return kelvane::fail(fmt::format("finish {}: no client free in the connection pool", c.load.name));
      }
      return c.load.finish(sender->client());
    });
    lock.lock();
    --c.running;
    if (!finished) keep(*next, kAfterEveryBatch, finished.error());
    if (!c.ended) {
      c.ended = true;
      --loading_;
    }
    room_.notify_all();
    settled_.notify_all();
    work_.notify_all();
  }
}

void InsertPool::prepare(Id collection, std::unique_lock<std::mutex>& lock,
                         const std::function<mongoc_client_t*()>& client) {
  Collection& c = collections_[collection];
  if (Status go = checkStop(settings_.stopRequested); !go) {
    keep(collection, kBeforeEveryBatch, go.error());
    return;
  }
  ++c.running;
  lock.unlock();
  const Status prepared = guarded(fmt::format("create {}", c.load.name), [&]() -> Status {
    mongoc_client_t* on = client();
    if (on == nullptr) {
      return kelvane::fail(fmt::format("create {}: no client free in the connection pool", c.load.name));
    }
    return c.load.prepare(on);
  });
  lock.lock();
  --c.running;
  if (prepared) {
    c.prepared = true;
  } else {
    keep(collection, kBeforeEveryBatch, prepared.error());
  }
  settle(collection);
  room_.notify_all();
  work_.notify_all();
}

void InsertPool::count(Collection& c, std::int64_t added) {
  const std::lock_guard lock(progress_);
  c.inserted += added;
  if (c.load.onInserted) c.load.onInserted(c.inserted);
}

void InsertPool::sendInline(Id collection, const DocumentBatch& batch) {
  Collection& c = collections_[collection];
  std::int64_t inserted = 0;
  const Status sent = guarded(fmt::format("insert into {}", c.load.name),
                              [&] { return inlineSender_->insert(settings_.database, c.load, batch, inserted); });
  if (inserted > 0) count(c, inserted);
  if (!sent) {
    const std::lock_guard lock(mutex_);
    keep(collection, batch.first, sent.error());
  }
}

void InsertPool::finishInline(Id collection) {
  Collection& c = collections_[collection];
  {
    const std::lock_guard lock(mutex_);
    if (c.ended) return;
  }
  const Status finished = guarded(fmt::format("finish {}", c.load.name), [&]() -> Status {
    return c.load.finish ? c.load.finish(settings_.client) : Status{};
  });
  const std::lock_guard lock(mutex_);
  if (!finished) keep(collection, kAfterEveryBatch, finished.error());
  if (!c.ended) {
    c.ended = true;
    --loading_;
  }
}

}  // namespace kelvane::backup
