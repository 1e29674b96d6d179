#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <utility>

#include "mongo/lingering.h"
#include "support/error/error.h"

// Owning handles for the C client library's objects, so that every way out of
// a function releases what it acquired.
namespace kelvane::mongo {

struct Deleter {
  void operator()(bson_t* p) const { bson_destroy(p); }
  void operator()(mongoc_client_t* p) const { mongoc_client_destroy(p); }
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
  void operator()(mongoc_database_t* p) const { mongoc_database_destroy(p); }
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
  void operator()(mongoc_bulk_operation_t* p) const { mongoc_bulk_operation_destroy(p); }
  void operator()(bson_json_reader_t* p) const { bson_json_reader_destroy(p); }
  void operator()(char** p) const { bson_strfreev(p); }
  void operator()(char* p) const { bson_free(p); }
};

using BsonPtr = std::unique_ptr<bson_t, Deleter>;
using ClientPtr = std::unique_ptr<mongoc_client_t, Deleter>;
using ClientPoolPtr = std::unique_ptr<mongoc_client_pool_t, Deleter>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, Deleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, Deleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, Deleter>;
using UriPtr = std::unique_ptr<mongoc_uri_t, Deleter>;
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, Deleter>;
using JsonReaderPtr = std::unique_ptr<bson_json_reader_t, Deleter>;
using StringListPtr = std::unique_ptr<char*, Deleter>;
using StringPtr = std::unique_ptr<char, Deleter>;

// A client taken from a pool and given back with its scope. The pool must
// outlive it; pop waits while the pool's maxPoolSize clients are all out.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  PooledClient(PooledClient&& other) noexcept : pool_(other.pool_), client_(std::exchange(other.client_, nullptr)) {}
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  PooledClient& operator=(PooledClient&&) = delete;

  // Null when the pool gave none (its waitQueueTimeoutMS passed).
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// A stack document that is destroyed with its scope.
class Document {
 public:
  Document() { bson_init(&doc_); }
  ~Document() { bson_destroy(&doc_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

// The client library's description of a failure, as a plain error.
inline Error toError(const bson_error_t& error) { return Error(error.message); }

// Initialises the client library for the life of the process and cleans it up
// once at the end; create exactly one, before any client. Cleanup is skipped
// while a client lingers in an abandoned call, which would use freed state.
class Runtime {
 public:
  Runtime() { mongoc_init(); }
  ~Runtime() {
    if (!anyLingering()) mongoc_cleanup();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

}  // namespace kelvane::mongo
