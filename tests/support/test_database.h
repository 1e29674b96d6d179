#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mongo/handles.h"
#include "support/command_log.h"

namespace kelvane::testing {

// A client on the test server (KELVANE_TEST_URI) and a database of the test's
// own, dropped at the end. Without a server the test fails; it never skips.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  mongoc_client_t* client() const { return client_.get(); }
  const std::string& name() const { return name_; }
  const std::string& uri() const { return uri_; }
  mongo::CollectionPtr collection(const std::string& name) const;

 private:
  std::string uri_;
  std::string name_;
  mongo::ClientPtr client_;
};

// `count` documents {_id: first + i, n: "document i"}, back to back, as a
// collection member holds them.
std::vector<std::uint8_t> numberedDocuments(int count, int first = 0);

// The number of documents in the collection.
std::int64_t countDocuments(const TestDatabase& db, const std::string& collection);

// A client pool on the test server, for what runs on several connections,
// with the commands its clients start. `options` go after the connection
// string's "?", such as "maxPoolSize=2".
class TestPool {
 public:
  explicit TestPool(const TestDatabase& db, const std::string& options = "");
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  mongoc_client_pool_t* get() const { return pool_.get(); }
  const CommandLog& log() const { return *log_; }

 private:
  std::unique_ptr<CommandLog> log_;  // outlives the pool, as it must
  mongo::ClientPoolPtr pool_;
};

}  // namespace kelvane::testing
