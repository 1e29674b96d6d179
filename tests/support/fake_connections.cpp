#include "support/fake_connections.h"

#include <fmt/format.h>

namespace kelvane::testing {

class FakeConnections::Inserter final : public backup::BatchInserter {
 public:
  explicit Inserter(FakeConnections& connections) : connections_(connections) {}
  backup::InsertOutcome insert(const std::string& collection, bool ordered,
                               const backup::DocumentBatch& batch) override {
    return connections_.insert(collection, ordered, batch);
  }
  mongoc_client_t* client() const override { return nullptr; }

 private:
  FakeConnections& connections_;
};

std::unique_ptr<backup::BatchInserter> FakeConnections::own() { return std::make_unique<Inserter>(*this); }

Result<std::unique_ptr<backup::BatchInserter>> FakeConnections::lend() {
  const std::lock_guard lock(mutex_);
  if (lent_ == lendable_) return fail("no connection left to lend");
  ++lent_;
  return std::make_unique<Inserter>(*this);
}

backup::InsertOutcome FakeConnections::insert(const std::string& collection, bool ordered,
                                              const backup::DocumentBatch& batch) {
  {
    const std::lock_guard lock(mutex_);
    sent_.push_back({.collection = collection,
                     .first = batch.first,
                     .documents = batch.documents.size(),
                     .ordered = ordered,
                     .thread = std::this_thread::get_id()});
    if (ordered && inFlight_[collection] > 0) {
      ++overlaps_;
      return {.status = fail(fmt::format("a second batch of {} in flight", collection))};
    }
    ++inFlight_[collection];
  }
  backup::InsertOutcome outcome =
      behaviour_ ? behaviour_(collection, batch)
                 : backup::InsertOutcome{.inserted = static_cast<std::int64_t>(batch.documents.size())};
  const std::lock_guard lock(mutex_);
  --inFlight_[collection];
  return outcome;
}

std::vector<FakeConnections::Sent> FakeConnections::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::int64_t> FakeConnections::firsts(const std::string& collection) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::int64_t> firsts;
  for (const Sent& sent : sent_) {
    if (sent.collection == collection) firsts.push_back(sent.first);
  }
  return firsts;
}

std::size_t FakeConnections::overlaps() const {
  const std::lock_guard lock(mutex_);
  return overlaps_;
}

std::size_t FakeConnections::inFlight(const std::string& collection) const {
  const std::lock_guard lock(mutex_);
  const auto found = inFlight_.find(collection);
  return found == inFlight_.end() ? 0 : found->second;
}

std::size_t FakeConnections::lent() const {
  const std::lock_guard lock(mutex_);
  return lent_;
}

}  // namespace kelvane::testing
