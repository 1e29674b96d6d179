#include "mongo/namespace_not_found.h"

#include <cstdint>
#include <cstring>

namespace kelvane::mongo {
namespace {
constexpr std::uint32_t kNamespaceNotFound = 26;
}  // namespace

bool isNamespaceNotFound(const bson_error_t& error) {
  // The library files server errors under one domain or the other depending
  // on the error API version the client was given.
  const bool fromServer = error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY;
  return (fromServer && error.code == kNamespaceNotFound) || std::strcmp(error.message, "ns not found") == 0;
}

}  // namespace kelvane::mongo
