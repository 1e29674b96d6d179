/*
 * Answers inserts without a server: numbered inserters pass their batches back to the
 * FakeConnections that made them. Its insert() records the batch, refuses it if it breaks the
 * rules for ordered batches, and otherwise returns what the test's behaviour says. One mutex
 * guards the records and counters, and it is free while the behaviour runs, so batches can really
 * overlap and a test can query the state meanwhile.
 */
#include "support/fake_connections.h"

#include <fmt/format.h>

namespace kelvane::testing {

// Keeps only a reference, so the FakeConnections must outlive the inserters it gives out.
class FakeConnections::Inserter final : public backup::BatchInserter {
 public:
  Inserter(FakeConnections& connections, std::size_t number) : connections_(connections), number_(number) {}
  backup::InsertOutcome insert(const std::string& collection, bool ordered,
                               const backup::DocumentBatch& batch) override {
    return connections_.insert(number_, collection, ordered, batch);
  }
  mongoc_client_t* client() const override { return nullptr; }
  std::size_t number() const { return number_; }

 private:
  FakeConnections& connections_;
  std::size_t number_;
};

std::unique_ptr<backup::BatchInserter> FakeConnections::own() { return std::make_unique<Inserter>(*this, 0); }

Result<std::unique_ptr<backup::BatchInserter>> FakeConnections::lend() {
  const std::lock_guard lock(mutex_);
  // The count only grows: destroying a lent inserter gives nothing back, so the limit is on the
  // total ever lent.
  if (lent_ == lendable_) return fail("no connection left to lend");
  ++lent_;
  // Numbered after the increment, so the first one lent is 1 and 0 stays with own().
  return std::make_unique<Inserter>(*this, lent_);
}

std::size_t FakeConnections::numberOf(const backup::BatchInserter& connection) {
  // Casting to a reference throws std::bad_cast for an inserter of another class.
  return dynamic_cast<const Inserter&>(connection).number();
}

backup::InsertOutcome FakeConnections::insert(std::size_t connection, const std::string& collection, bool ordered,
                                              const backup::DocumentBatch& batch) {
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the checks, so refused batches appear in sent() too.
    sent_.push_back({.collection = collection,
                     .first = batch.first,
                     .documents = batch.documents.size(),
                     .ordered = ordered,
                     .thread = std::this_thread::get_id(),
                     .connection = connection});
    if (ordered && inFlight_[collection] > 0) {
      ++overlaps_;
      return {.status = fail(fmt::format("a second batch of {} in flight", collection))};
    }
    // try_emplace keeps an existing entry: if connection 2 sent the first ordered batch, one from
    // connection 1 finds 2 and is refused, and the entry stays 2.
    if (ordered && orderedOn_.try_emplace(collection, connection).first->second != connection) {
      ++switches_;
      return {.status = fail(fmt::format("a batch of {} on a second connection", collection))};
    }
    // Raised only after both checks, so a refused batch, which returns early, leaves the count
    // balanced.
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

std::size_t FakeConnections::switches() const {
  const std::lock_guard lock(mutex_);
  return switches_;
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
