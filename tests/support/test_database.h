#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "mongo/handles.h"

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

}  // namespace kelvane::testing
