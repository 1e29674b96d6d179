/*
 * Gives a test a database of its own on the server named by KELVANE_TEST_URI, and helpers that
 * make documents, count them and open a pool of clients. The TestDatabase constructor starts the
 * shared runtime before it makes a client, and the destructor drops the database. TestPool takes
 * its connection string from a TestDatabase.
 */
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace kelvane::testing {
namespace {

// One runtime for the whole test binary.
mongo::Runtime& runtime() {
  static mongo::Runtime instance;
  return instance;
}

std::string uniqueName() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "t_";
  for (const char c : std::string(info ? info->name() : "test")) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  // Cut before the suffix is added, so that the random number, which sets processes apart, and the
  // counter, which sets apart the databases of one process, stay whole.
  name = name.substr(0, 40);
  name += "_" + std::to_string(std::random_device{}() % 100000) + "_" + std::to_string(counter++);
  return name;
}

}  // namespace

TestDatabase::TestDatabase() {
  runtime();
  const char* uri = std::getenv("KELVANE_TEST_URI");
  if (uri == nullptr || *uri == '\0') {
    ADD_FAILURE() << "KELVANE_TEST_URI is not set: run the suite through scripts/test";
    throw std::runtime_error("no test server");
  }
  uri_ = uri;
  name_ = uniqueName();
  bson_error_t error;
  mongo::UriPtr parsed(mongoc_uri_new_with_error(uri, &error));
  if (!parsed) throw std::runtime_error(error.message);
  client_.reset(mongoc_client_new_from_uri(parsed.get()));
}

TestDatabase::~TestDatabase() {
  mongo::DatabasePtr db(mongoc_client_get_database(client_.get(), name_.c_str()));
  // With a null error pointer, a failed drop is not reported.
  mongoc_database_drop(db.get(), nullptr);
}

mongo::CollectionPtr TestDatabase::collection(const std::string& name) const {
  return mongo::CollectionPtr(mongoc_client_get_collection(client_.get(), name_.c_str(), name.c_str()));
}

std::vector<std::uint8_t> numberedDocuments(int count, int first) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    mongo::Document document;
    BSON_APPEND_INT32(document.get(), "_id", first + i);
    // This number starts from 0 whatever `first` is: numberedDocuments(2, 10) gives _id 10 and 11
    // with "document 0" and "document 1".
    BSON_APPEND_UTF8(document.get(), "n", ("document " + std::to_string(i)).c_str());
    const std::uint8_t* data = bson_get_data(document.get());
    bytes.insert(bytes.end(), data, data + document.get()->len);
  }
  return bytes;
}

std::int64_t countDocuments(const TestDatabase& db, const std::string& collection) {
  mongo::Document filter;
  // The empty filter matches every document; the driver answers -1 on an error.
  return mongoc_collection_count_documents(db.collection(collection).get(), filter.get(), nullptr, nullptr, nullptr,
                                           nullptr);
}

TestPool::TestPool(const TestDatabase& db, const std::string& options) {
  std::string uri = db.uri();
  // A connection string that already has options gets "&maxPoolSize=2", one without gets
  // "?maxPoolSize=2".
  if (!options.empty()) uri += (uri.find('?') == std::string::npos ? "?" : "&") + options;
  bson_error_t error;
  mongo::UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &error));
  if (!parsed) throw std::runtime_error(error.message);
  pool_.reset(mongoc_client_pool_new(parsed.get()));
  log_ = std::make_unique<CommandLog>(pool_.get());
}

}  // namespace kelvane::testing
