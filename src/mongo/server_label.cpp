/*
 * Has the driver parse the connection string and builds the label from the host and replica set
 * fields alone.
 */
#include "mongo/server_label.h"

#include <mongoc/mongoc.h>

#include <fmt/format.h>

#include "mongo/handles.h"

namespace kelvane::mongo {

std::string serverLabel(std::string_view uri) {
  const UriPtr parsed(mongoc_uri_new_with_error(std::string(uri).c_str(), nullptr));
  if (!parsed) return {};
  std::string hosts;
  if (const char* srv = mongoc_uri_get_srv_hostname(parsed.get()); srv != nullptr) {
    hosts = srv;
  } else {
    // Hosts a:27017 and b:27017 with replica set rs0 give "a:27017, b:27017 (replica set rs0)"; an
    // SRV name stands in for the whole list.
    for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(parsed.get()); host != nullptr; host = host->next) {
      if (!hosts.empty()) hosts += ", ";
      hosts += host->host_and_port;
    }
  }
  const char* replicaSet = mongoc_uri_get_replica_set(parsed.get());
  return replicaSet != nullptr ? fmt::format("{} (replica set {})", hosts, replicaSet) : hosts;
}

}  // namespace kelvane::mongo
