#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "backup/restore/load/batch_inserter.h"
#include "support/error/error.h"

namespace kelvane::backup {

// The insert pool's connections to a server, through the client library:
// the caller's client, and clients lent by a client pool to its threads.
class MongoConnections final : public InsertConnections {
 public:
  // Both borrowed; `pool` may be null, and then nothing is lent.
  MongoConnections(mongoc_client_t* client, mongoc_client_pool_t* pool, std::string database)
      : client_(client), pool_(pool), database_(std::move(database)) {}

  std::unique_ptr<BatchInserter> own() override;
  bool lends() const override { return pool_ != nullptr; }
  Result<std::unique_ptr<BatchInserter>> lend() override;

 private:
  mongoc_client_t* client_;
  mongoc_client_pool_t* pool_;
  std::string database_;
};

}  // namespace kelvane::backup
