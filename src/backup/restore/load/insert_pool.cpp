#include "backup/restore/load/insert_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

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

InsertPool::InsertPool(InsertPoolSettings settings) : settings_(std::move(settings)) {
  if (settings_.collectionsAtOnce == 0) settings_.collectionsAtOnce = 1;
  if (settings_.connections->lends() && settings_.threads > 1) startThreads();
  // An ordered collection holds a thread from its first step to its end, so
  // that a collection beyond the threads would find none, and its batches
  // would fill the queues while the producer waits on them.
  if (threaded()) settings_.collectionsAtOnce = std::min(settings_.collectionsAtOnce, threads_.size());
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

std::size_t InsertPool::collectionsAtOnce() const { return threaded() ? settings_.collectionsAtOnce : 1; }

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
    prepare(id, lock, [this] { return own(); });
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
    const Status sent = send(c, batch, [this] { return own(); });
    lock.lock();
    if (!sent) keep(collection, batch.first, sent.error());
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
  Collection& c = collections_[collection];
  std::unique_lock lock(mutex_);
  c.closed = true;
  settle(collection);
  if (threaded()) {
    lock.unlock();
    work_.notify_all();
    return;
  }
  // Without threads the finish step runs here, on the caller's connection.
  if (c.ended) return;
  lock.unlock();
  const Status finished = finish(c, [this] { return own(); });
  lock.lock();
  end(collection, finished);
}

void InsertPool::halt(Error error) {
  {
    const std::lock_guard lock(mutex_);
    halt_.record(std::move(error));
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
  return halt_.status();
}

void InsertPool::keep(Id collection, std::int64_t position, Error error) {
  Collection& c = collections_[collection];
  // An interrupt stops every collection, though the failure is this one's.
  if (error.is(kErrInterrupted)) halt_.stop();
  if (!c.failure || position < c.failure->position) c.failure = Failure{position, std::move(error)};
  if (!firstFailed_ || collection < *firstFailed_) firstFailed_ = collection;
  for (Id id = 0; id < collections_.size(); ++id) {
    Collection& other = collections_[id];
    if (halt_.stopped() || id > *firstFailed_) {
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
  return halt_.stopped() || c.failure || (firstFailed_ && collection > *firstFailed_);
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

std::optional<InsertPool::Id> InsertPool::nextWork(std::optional<Id>& serving) {
  if (serving && !collections_[*serving].ended) {
    // Held from its first step, which was its prepare step if it has one.
    if (ready(*serving, collections_[*serving])) return serving;
    return std::nullopt;
  }
  serving.reset();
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
      if (!earlierUnprepared && c.running == 0 && !c.held && !stopped(id, c)) return id;
      earlierUnprepared = true;
      continue;
    }
    if (!c.held && ready(id, c)) return id;
  }
  return std::nullopt;
}

bool InsertPool::ready(Id collection, const Collection& c) const {
  if (c.running >= c.load.streams) return false;
  if (!c.queue.empty()) return true;
  return c.closed && c.running == 0 && !stopped(collection, c);  // its finish step
}

Status InsertPool::work() {
  // Lent with the first step, so that a thread with nothing to do holds no
  // connection; a refusal is kept, and fails every step the thread takes.
  std::optional<Result<std::unique_ptr<BatchInserter>>> lent;
  const Connection connection = [&]() -> Result<BatchInserter*> {
    if (!lent) lent.emplace(settings_.connections->lend());
    if (!*lent) return kelvane::fail(lent->error());
    return lent->value().get();
  };
  std::optional<Id> serving;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Id> next;
    work_.wait(lock, [&] { return closing_ || (next = nextWork(serving)).has_value(); });
    if (!next) return {};
    Collection& c = collections_[*next];
    if (c.load.streams == 1 && !c.held) {
      // Its first step: this thread, and so this connection, serves it alone
      // until it ends.
      c.held = true;
      serving = *next;
    }
    takeStep(*next, lock, connection);
  }
}

void InsertPool::takeStep(Id collection, std::unique_lock<std::mutex>& lock, const Connection& connection) {
  Collection& c = collections_[collection];
  if (!c.prepared) {
    prepare(collection, lock, connection);
  } else if (!c.queue.empty()) {
    sendQueued(collection, lock, connection);
  } else {
    // Every batch is in: the finish step, with the collection held by this
    // thread until it is done.
    ++c.running;
    lock.unlock();
    const Status finished = finish(c, connection);
    lock.lock();
    --c.running;
    end(collection, finished);
  }
}

void InsertPool::sendQueued(Id collection, std::unique_lock<std::mutex>& lock, const Connection& connection) {
  Collection& c = collections_[collection];
  // A stop ends the intake here too, so that batches already queued are
  // dropped rather than awaited.
  if (Status go = checkStop(settings_.stopRequested); !go) {
    keep(collection, c.queue.front().first, go.error());
    return;
  }
  DocumentBatch batch = std::move(c.queue.front());
  c.queue.pop_front();
  --queued_;
  ++c.running;
  lock.unlock();
  const Status sent = send(c, batch, connection);
  const std::size_t bytes = batch.bytes.capacity();
  const std::int64_t first = batch.first;
  batch = {};  // freed before another batch may come in its place
  lock.lock();
  --c.running;
  inFlightBytes_ -= bytes;
  if (!sent) keep(collection, first, sent.error());
  settle(collection);
  room_.notify_all();
  work_.notify_all();
}

Status InsertPool::send(Collection& c, const DocumentBatch& batch, const Connection& connection) {
  // An exception here (out of memory, say) fails this batch, as an error
  // from the server would.
  std::int64_t inserted = 0;
  const std::string context = fmt::format("insert into {}", c.load.name);
  Status sent = guarded(context, [&]() -> Status {
    const Result<BatchInserter*> inserter = connection();
    if (!inserter) return kelvane::fail(inserter.error().context(context));
    InsertOutcome outcome = (*inserter)->insert(c.load.name, c.load.streams <= 1, batch);
    inserted = outcome.inserted;
    if (!outcome.status) return kelvane::fail(outcome.status.error().context(context));
    return {};
  });
  if (inserted > 0) count(c, inserted);
  return sent;
}

Status InsertPool::finish(Collection& c, const Connection& connection) {
  const std::string context = fmt::format("finish {}", c.load.name);
  return guarded(context, [&]() -> Status {
    if (!c.load.finish) return {};
    const Result<BatchInserter*> inserter = connection();
    if (!inserter) return kelvane::fail(inserter.error().context(context));
    return c.load.finish(**inserter);
  });
}

void InsertPool::end(Id collection, const Status& finished) {
  Collection& c = collections_[collection];
  if (!finished) keep(collection, kAfterEveryBatch, finished.error());
  if (!c.ended) {
    c.ended = true;
    --loading_;
  }
  room_.notify_all();
  settled_.notify_all();
  work_.notify_all();
}

void InsertPool::prepare(Id collection, std::unique_lock<std::mutex>& lock, const Connection& connection) {
  Collection& c = collections_[collection];
  if (Status go = checkStop(settings_.stopRequested); !go) {
    keep(collection, kBeforeEveryBatch, go.error());
    return;
  }
  ++c.running;
  lock.unlock();
  const std::string context = fmt::format("create {}", c.load.name);
  const Status prepared = guarded(context, [&]() -> Status {
    const Result<BatchInserter*> inserter = connection();
    if (!inserter) return kelvane::fail(inserter.error().context(context));
    return c.load.prepare(**inserter);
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

Result<BatchInserter*> InsertPool::own() {
  if (!own_) own_ = settings_.connections->own();
  return own_.get();
}

}  // namespace kelvane::backup
