#include "backup/dump/snapshot_reads.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "mongo/handles.h"

namespace kelvane::backup {

const Sentinel kErrSnapshotTooOld{"snapshot too old"};
const Sentinel kErrReplyTooLarge{"the server's reply is larger than one message may be"};

namespace {

// Snapshot reads outside transactions came with MongoDB 5.0.
constexpr std::int32_t kSnapshotWireVersion = 13;

constexpr std::uint32_t kSnapshotTooOldCode = 239;

// What servers answer a snapshot read they cannot serve: an option they do
// not know for a find (older servers, some proxies), no replication to read
// from, majority reads turned off, or none implemented. Any of them leaves
// the reads as they were before snapshots.
constexpr std::array<std::uint32_t, 6> kRefusalCodes = {
    20,   // IllegalOperation
    72,   // InvalidOptions
    76,   // NoReplicationEnabled
    115,  // CommandNotSupported
    148,  // ReadConcernMajorityNotEnabled
    238,  // NotImplemented
};

bool fromServer(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY;
}

std::optional<ClusterTime> atClusterTime(const bson_t& reply) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &reply) || !bson_iter_find_descendant(&iter, "cursor.atClusterTime", &iter) ||
      !BSON_ITER_HOLDS_TIMESTAMP(&iter)) {
    return std::nullopt;
  }
  ClusterTime time;
  bson_iter_timestamp(&iter, &time.t, &time.i);
  return time;
}

}  // namespace

bool offersSnapshotReads(const bson_t& hello) {
  bson_iter_t iter;
  std::int32_t wireVersion = 0;
  if (bson_iter_init_find(&iter, &hello, "maxWireVersion") && BSON_ITER_HOLDS_INT(&iter)) {
    wireVersion = static_cast<std::int32_t>(bson_iter_as_int64(&iter));
  }
  if (wireVersion < kSnapshotWireVersion) return false;
  const bool replicaSetMember = bson_iter_init_find(&iter, &hello, "setName") && BSON_ITER_HOLDS_UTF8(&iter);
  const bool mongos = bson_iter_init_find(&iter, &hello, "msg") && BSON_ITER_HOLDS_UTF8(&iter) &&
                      std::strcmp(bson_iter_utf8(&iter, nullptr), "isdbgrid") == 0;
  return replicaSetMember || mongos;
}

void SnapshotReads::appendReadConcern(bson_t& command) const {
  if (phase_ == Phase::kLatest) return;
  bson_t readConcern;
  BSON_APPEND_DOCUMENT_BEGIN(&command, "readConcern", &readConcern);
  BSON_APPEND_UTF8(&readConcern, "level", "snapshot");
  if (phase_ == Phase::kAt) BSON_APPEND_TIMESTAMP(&readConcern, "atClusterTime", at_.t, at_.i);
  bson_append_document_end(&command, &readConcern);
}

Result<bool> SnapshotReads::take(const bson_t& reply, const bson_error_t* error) {
  if (error != nullptr) {
    const bool refused = phase_ == Phase::kAsking && fromServer(*error) &&
                         std::ranges::find(kRefusalCodes, error->code) != kRefusalCodes.end();
    if (!refused) return fail(readError(*error));
    phase_ = Phase::kLatest;
    return true;
  }
  if (phase_ == Phase::kAsking) {
    // A server that takes the read concern but names no time (FerretDB does)
    // read its latest data; so will every later find.
    const std::optional<ClusterTime> time = atClusterTime(reply);
    phase_ = time ? Phase::kAt : Phase::kLatest;
    if (time) at_ = *time;
  }
  return false;
}

std::optional<ClusterTime> SnapshotReads::clusterTime() const {
  if (phase_ != Phase::kAt) return std::nullopt;
  return at_;
}

Error readError(const bson_error_t& error) {
  // A reply the library would not read for its length ("Message size N is
  // not within expected range 16-48000000 bytes"), which a server that
  // answers a find with every document sends.
  if (error.domain == MONGOC_ERROR_PROTOCOL && error.code == MONGOC_ERROR_PROTOCOL_INVALID_REPLY &&
      std::string_view(error.message).find("Message size ") != std::string_view::npos) {
    return Error(kErrReplyTooLarge).detail(error.message);
  }
  if (!fromServer(error) || error.code != kSnapshotTooOldCode) return mongo::toError(error);
  return Error(kErrSnapshotTooOld)
      .rewritten(
          "the server no longer holds the moment this backup reads at (SnapshotTooOld): the dump took longer than "
          "the server keeps its history; raise the server's minSnapshotHistoryWindowInSeconds (300 by default), "
          "or pass --no-snapshot to read the collections one after another");
}

}  // namespace kelvane::backup
