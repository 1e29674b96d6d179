#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::backup {

// The collection a drill makes first in its scratch database, holding one
// document with the id of the run; the restore leaves it alone and the read
// back leaves it out.
inline constexpr std::string_view kClaimCollection = "kelvane_drill_claim";

// A drill's hold on its scratch database.
//
// Taking it: a database the server lists is refused; then the claim
// collection is created, which the server refuses when it exists, and a
// document with this run's random id is inserted under a fixed _id, which it
// refuses a second time; then the database must hold nothing else. Of two
// runs racing for one name, exactly one gets past the creation, so the other
// has written nothing and drops nothing. A database found to hold something
// else loses the claim collection again and is refused.
//
// Every drop first reads the claim back and goes ahead only when it is still
// this run's: a database someone else dropped and another drill claimed
// since is not ours. The read and the drop are two commands, so a claim
// replaced in the moment between them is not seen; nothing a drill does
// opens that moment.
class ScratchClaim {
 public:
  static Result<ScratchClaim> take(mongoc_client_t* client, std::string database);

  const std::string& database() const { return database_; }
  const std::string& runId() const { return runId_; }

  // Drops the scratch database if it still holds this run's claim.
  // kErrScratchNotOurs when it does not; the server's error when it cannot
  // be read or dropped.
  Status dropDatabase() const;

 private:
  ScratchClaim(mongoc_client_t* client, std::string database, std::string runId)
      : client_(client), database_(std::move(database)), runId_(std::move(runId)) {}

  // Fails unless the claim document holds this run's id.
  Status checkOurs() const;
  // Drops the claim collection alone, when it is ours: the database held
  // something else and is not the drill's to drop.
  Status release() const;

  mongoc_client_t* client_;
  std::string database_;
  std::string runId_;
};

// `bytes` bytes of the system's random source in hex: a run's id, and what
// sets one run's default scratch name apart from another's.
std::string randomHex(std::size_t bytes);

}  // namespace kelvane::backup
