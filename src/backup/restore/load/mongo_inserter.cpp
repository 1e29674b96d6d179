#include "backup/restore/load/mongo_inserter.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// Sends batches on one client, with the scratch space of a batch reused from
// one insert to the next, whatever the collection.
class MongoInserter final : public BatchInserter {
 public:
  MongoInserter(mongoc_client_t* client, std::string database, std::optional<mongo::PooledClient> lent = {})
      : lent_(std::move(lent)), client_(client), database_(std::move(database)), views_(kInsertBatchSize) {
    pointers_.reserve(kInsertBatchSize);
  }

  InsertOutcome insert(const std::string& collection, bool ordered, const DocumentBatch& batch) override {
    if (Status viewed = view(batch); !viewed) return {.status = viewed};
    const mongo::CollectionPtr target(mongoc_client_get_collection(client_, database_.c_str(), collection.c_str()));
    mongo::Document options;
    BSON_APPEND_BOOL(options.get(), "ordered", ordered);
    // The client's own checks (empty field names, for one) would refuse
    // documents a server stored and takes back; the server is the judge.
    BSON_APPEND_BOOL(options.get(), "validate", false);
    bson_error_t error;
    mongo::Document reply;
    if (mongoc_collection_insert_many(target.get(), pointers_.data(), pointers_.size(), options.get(), reply.get(),
                                      &error)) {
      return {.inserted = static_cast<std::int64_t>(batch.documents.size())};
    }
    InsertOutcome outcome{.status = fail(mongo::toError(error))};
    bson_iter_t count;
    if (bson_iter_init_find(&count, reply.get(), "insertedCount") && BSON_ITER_HOLDS_NUMBER(&count)) {
      outcome.inserted = bson_iter_as_int64(&count);
    }
    return outcome;
  }

  mongoc_client_t* client() const override { return client_; }

 private:
  // Points the scratch views at the batch's documents. The client copies a
  // document element by element, so one whose elements do not fill its
  // declared length would reach the server as another document: such a batch
  // is not sent at all.
  Status view(const DocumentBatch& batch) {
    pointers_.clear();
    for (std::size_t i = 0; i < batch.documents.size(); ++i) {
      const std::span<const std::uint8_t> document = batch.documents[i];
      const std::int64_t number = batch.first + static_cast<std::int64_t>(i) + 1;
      if (!bson_init_static(&views_[i], document.data(), document.size())) {
        return fail(fmt::format("document {} does not end in a zero byte", number));
      }
      bson_error_t invalid;
      if (!bson_validate_with_error(&views_[i], BSON_VALIDATE_NONE, &invalid)) {
        return fail(fmt::format("document {} is not well-formed BSON: {}", number, invalid.message));
      }
      pointers_.push_back(&views_[i]);
    }
    return {};
  }

  std::optional<mongo::PooledClient> lent_;  // given back to its pool last
  mongoc_client_t* client_;
  std::string database_;
  std::vector<bson_t> views_;
  std::vector<const bson_t*> pointers_;
};

}  // namespace

std::unique_ptr<BatchInserter> MongoConnections::own() { return std::make_unique<MongoInserter>(client_, database_); }

Result<std::unique_ptr<BatchInserter>> MongoConnections::lend() {
  mongo::PooledClient lent(pool_);
  mongoc_client_t* client = lent.get();
  if (client == nullptr) return fail("no client free in the connection pool");
  return std::make_unique<MongoInserter>(client, database_, std::move(lent));
}

}  // namespace kelvane::backup
