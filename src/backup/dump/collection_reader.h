#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backup/dump/snapshot_reads.h"
#include "backup/manifest.h"
#include "mongo/handles.h"
#include "support/error/error.h"

namespace kelvane::backup {

// Opens the cursors of one dump's finds: each sent on one session to one
// server, so that its getMores reach the server and the session that opened
// the cursor, and with the read concern that puts every collection at one
// moment where the server offers it.
class CollectionReader {
 public:
  // Chooses the server the client's read preference names, and whether the
  // reads take one snapshot (`snapshotWanted`, and the server offers it).
  static Result<CollectionReader> open(mongoc_client_t* client, bool snapshotWanted);

  // A cursor over every document of `name`, in the server's order, asking
  // for `batchSize` documents a reply (0: as many as the server gives). A
  // failed find is the error of the command ("find <name>: ..." is the
  // caller's).
  Result<mongo::CursorPtr> find(mongoc_database_t* database, const std::string& name, std::int32_t batchSize = 0);

  // The cluster time the finds read at; nothing when they read one after
  // another.
  std::optional<ClusterTime> clusterTime() const { return reads_.clusterTime(); }

 private:
  struct SessionDeleter {
    void operator()(mongoc_client_session_t* p) const { mongoc_client_session_destroy(p); }
  };

  CollectionReader(mongoc_client_t* client, std::unique_ptr<mongoc_client_session_t, SessionDeleter> session,
                   std::uint32_t serverId, bool snapshot)
      : client_(client), session_(std::move(session)), serverId_(serverId), reads_(snapshot) {}

  Status appendOptions(bson_t& opts) const;

  mongoc_client_t* client_;
  std::unique_ptr<mongoc_client_session_t, SessionDeleter> session_;  // null where the server has none
  std::uint32_t serverId_;
  SnapshotReads reads_;
};

}  // namespace kelvane::backup
