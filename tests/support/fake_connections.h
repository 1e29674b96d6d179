#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/restore/load/batch_inserter.h"

namespace kelvane::testing {

// Connections to no server, for the insert pool's tests: each insert is
// recorded with the connection that sent it and answered by the test's
// behaviour. An ordered batch of a collection fails when another of its
// batches is in flight, or when it comes on another connection than the
// collection's first ordered batch did: either may lose the collection's
// order on a server.
class FakeConnections final : public backup::InsertConnections {
 public:
  struct Sent {
    std::string collection;
    std::int64_t first = 0;  // the batch's first document
    std::size_t documents = 0;
    bool ordered = false;
    std::thread::id thread;
    std::size_t connection = 0;  // 0 for own(), then 1, 2, … in the order lent
  };
  // Answers an insert, on the sending thread; may wait. The default takes
  // every document.
  using Behaviour =
      std::function<backup::InsertOutcome(const std::string& collection, const backup::DocumentBatch& batch)>;

  // `lends` false makes a pool of threads send on the caller's thread;
  // `lendable` is how many connections lend() gives before it refuses.
  explicit FakeConnections(Behaviour behaviour = {}, bool lends = true, std::size_t lendable = SIZE_MAX)
      : behaviour_(std::move(behaviour)), lends_(lends), lendable_(lendable) {}

  std::unique_ptr<backup::BatchInserter> own() override;
  bool lends() const override { return lends_; }
  Result<std::unique_ptr<backup::BatchInserter>> lend() override;

  // Every insert, in the order they began.
  std::vector<Sent> sent() const;
  // The first documents of the collection's batches, in the order sent.
  std::vector<std::int64_t> firsts(const std::string& collection) const;
  // Ordered batches that were sent while one of their collection's was in
  // flight.
  std::size_t overlaps() const;
  // Ordered batches sent on another connection than their collection's first.
  std::size_t switches() const;
  // The number of a connection this gave (as in Sent), for a collection's
  // prepare and finish steps, which are handed it.
  static std::size_t numberOf(const backup::BatchInserter& connection);
  // Ordered batches of the collection in flight now.
  std::size_t inFlight(const std::string& collection) const;
  std::size_t lent() const;

 private:
  class Inserter;
  backup::InsertOutcome insert(std::size_t connection, const std::string& collection, bool ordered,
                               const backup::DocumentBatch& batch);

  Behaviour behaviour_;
  bool lends_;
  mutable std::mutex mutex_;
  std::size_t lendable_;
  std::size_t lent_ = 0;
  std::vector<Sent> sent_;
  std::map<std::string, std::size_t> inFlight_;
  std::map<std::string, std::size_t> orderedOn_;  // the connection of each collection's first ordered batch
  std::size_t overlaps_ = 0;
  std::size_t switches_ = 0;
};

}  // namespace kelvane::testing
