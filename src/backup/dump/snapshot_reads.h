#pragma once

#include <bson/bson.h>

#include <optional>

#include "backup/manifest.h"
#include "support/error/error.h"

namespace kelvane::backup {

// The server no longer keeps the history a read at the dump's cluster time
// needs.
extern const Sentinel kErrSnapshotTooOld;  // "snapshot too old"
// The server's reply held more than the client library takes in one message.
extern const Sentinel kErrReplyTooLarge;  // "the server's reply is larger than one message may be"

// Whether the server that answered `hello` reads at one cluster time outside
// a transaction: a replica set member or a mongos of MongoDB 5.0 or later
// (wire version 13). A standalone server, and FerretDB, never do.
bool offersSnapshotReads(const bson_t& hello);

// The read concern of each find of one dump. Where the server offers
// snapshot reads, the first find asks for one and the cluster time its reply
// carries is asked of every later find, so that every collection shows the
// same moment; otherwise, or when the first find is refused or answered
// without a time, every find reads the latest data, one after another.
class SnapshotReads {
 public:
  explicit SnapshotReads(bool offered) : phase_(offered ? Phase::kAsking : Phase::kLatest) {}

  // Appends to a find command the read concern it takes now, if any.
  void appendReadConcern(bson_t& command) const;

  // Takes a find's outcome: its reply, or its error (`error` set; `reply`
  // holds the server's error document when it sent one). True when the find
  // must be sent again as a read of the latest data, as the server refused
  // the snapshot the first one asked for.
  Result<bool> take(const bson_t& reply, const bson_error_t* error);

  // The cluster time every find reads at; nothing while undecided or when
  // the collections are read one after another.
  std::optional<ClusterTime> clusterTime() const;

 private:
  enum class Phase { kAsking, kAt, kLatest };
  Phase phase_;
  ClusterTime at_{};
};

// A failed read's error: SnapshotTooOld told as what to do about it, a reply
// too large for one message as kErrReplyTooLarge, any other failure as the
// client library describes it.
Error readError(const bson_error_t& error);

}  // namespace kelvane::backup
