#include "mongo/namespace_not_found.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace kelvane::mongo {
namespace {

bson_error_t errorOf(std::uint32_t domain, std::uint32_t code, const char* message) {
  bson_error_t error{};
  error.domain = domain;
  error.code = code;
  std::strncpy(error.message, message, sizeof error.message - 1);
  return error;
}

TEST(IsNamespaceNotFound, KnowsTheServersWaysOfSayingIt) {
  struct Case {
    bson_error_t error;
    bool missing;
  };
  const Case cases[] = {
      {errorOf(MONGOC_ERROR_QUERY, 26, "ns not found"), true},
      {errorOf(MONGOC_ERROR_SERVER, 26, "ns not found"), true},
      {errorOf(MONGOC_ERROR_SERVER, 26, "Collection x.y does not exist"), true},
      {errorOf(MONGOC_ERROR_QUERY, MONGOC_ERROR_QUERY_FAILURE, "ns not found"), true},
      {errorOf(MONGOC_ERROR_SERVER, 13, "not authorized on x to execute command { drop: \"y\" }"), false},
      {errorOf(MONGOC_ERROR_STREAM, 26, "connection refused"), false},
      {errorOf(MONGOC_ERROR_SERVER, 11000, "E11000 duplicate key error: ns not found in it"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNamespaceNotFound(c.error), c.missing)
        << c.error.domain << "/" << c.error.code << " " << c.error.message;
  }
}

}  // namespace
}  // namespace kelvane::mongo
