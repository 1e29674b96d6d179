/*
 * Reserves a new database for one drill and later gives it up or drops it. ScratchClaim::take
 * refuses reserved and listed names, then creates a claim collection holding one document with a
 * random run id, and finally checks that nothing else is in the database. That run id, kept in the
 * object and in the database, is the proof of ownership: release and dropDatabase both read it
 * back through checkOurs before they remove anything.
 */
#include "backup/drill/scratch_claim.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "backup/drill.h"
#include "mongo/collection_names.h"
#include "mongo/handles.h"
#include "support/text/hex.h"

namespace kelvane::backup {

const Sentinel kErrScratchExists("the scratch database exists already");
const Sentinel kErrScratchReserved("the scratch database is one the server keeps for itself");
const Sentinel kErrScratchNotOurs("the scratch database no longer holds this drill's claim");

namespace {

// Databases the server keeps for itself; a drill neither restores into them
// nor drops them, whatever it is told.
constexpr std::array<std::string_view, 3> kServerDatabases{"admin", "local", "config"};

// The claim document's _id: one per database, so a second insert is refused.
constexpr std::string_view kClaimId = "claim";

// An early refusal with a clear message. Another run can still create the database after this
// listing, which is why take goes on to createClaim and lists the collections afterwards.
Status refuseListed(mongoc_client_t* client, const std::string& name) {
  const Result<std::vector<std::string>> databases = mongo::databaseNames(client);
  if (!databases) return fail(databases.error().context("list databases"));
  if (std::ranges::find(*databases, name) == databases->end()) return {};
  return fail(
      Error(kErrScratchExists).detail(fmt::format("{} is there; a drill restores only into a new database", name)));
}

// The explicit create is the step only one run gets past.
Status createClaim(mongoc_database_t* database, const std::string& name, const std::string& runId) {
  bson_error_t error;
  mongoc_collection_t* created =
      mongoc_database_create_collection(database, std::string(kClaimCollection).c_str(), nullptr, &error);
  if (created == nullptr) {
    return fail(Error(kErrScratchExists)
                    .detail(fmt::format("{} could not be claimed, another run may hold it: {}", name, error.message)));
  }
  // Takes over the raw handle, so it is freed on the failing return as well as on success.
  const mongo::CollectionPtr collection(created);
  mongo::Document claim;
  BSON_APPEND_UTF8(claim.get(), "_id", std::string(kClaimId).c_str());
  BSON_APPEND_UTF8(claim.get(), "run", runId.c_str());
  // _id is unique within a collection, so if a claim document is already there this insert fails
  // and the run id in it stays as it was.
  if (!mongoc_collection_insert_one(collection.get(), claim.get(), nullptr, nullptr, &error)) {
    return fail(Error(kErrScratchExists)
                    .detail(fmt::format("{} could not be claimed, another run may hold it: {}", name, error.message)));
  }
  return {};
}

}  // namespace

// Gives two hex digits per byte, so 4 bytes make 8 digits and 16 make 32. The cast keeps the low
// eight bits of each drawn number.
std::string randomHex(std::size_t bytes) {
  std::random_device source;
  Bytes random(bytes);
  for (std::uint8_t& byte : random) byte = static_cast<std::uint8_t>(source());
  return hexEncode(random);
}

Result<ScratchClaim> ScratchClaim::take(mongoc_client_t* client, std::string database) {
  if (database.empty()) return fail("no scratch database name");
  if (std::ranges::find(kServerDatabases, database) != kServerDatabases.end()) {
    return fail(Error(kErrScratchReserved).detail(fmt::format("{}; name another with --into", database)));
  }
  if (Status absent = refuseListed(client, database); !absent) return fail(absent.error());
  // The name is moved into the claim here, so the code below reads claim.database_ rather than the
  // parameter.
  ScratchClaim claim(client, std::move(database), randomHex(16));
  const mongo::DatabasePtr handle(mongoc_client_get_database(client, claim.database_.c_str()));
  if (Status created = createClaim(handle.get(), claim.database_, claim.runId_); !created) {
    return fail(created.error());
  }
  // Looks again now that the claim stands. If another client made "users" after the first listing,
  // the names are the claim collection and "users"; with the claim erased "users" remains, so the
  // claim is released and the database refused with its other collections left alone.
  Result<std::vector<std::string>> names = mongo::collectionNames(handle.get());
  if (!names) {
    // Built before the release is tried, so the caller hears why the listing failed, whatever
    // becomes of the release.
    const Error listing = names.error().context(fmt::format("list collections of {}", claim.database_));
    (void)claim.release();
    return fail(listing);
  }
  std::erase(*names, kClaimCollection);
  if (names->empty()) return claim;
  (void)claim.release();
  std::ranges::sort(*names);
  return fail(Error(kErrScratchExists)
                  .detail(fmt::format("{} holds {}; a drill restores only into a new database", claim.database_,
                                      fmt::join(*names, ", "))));
}

// Succeeds when the stored run id equals this object's. A missing document, or a run field that is
// not a string, leaves the holder empty, which cannot match the 32 digits take generates.
Status ScratchClaim::checkOurs() const {
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(client_, database_.c_str(), std::string(kClaimCollection).c_str()));
  mongo::Document filter;
  BSON_APPEND_UTF8(filter.get(), "_id", std::string(kClaimId).c_str());
  const mongo::CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), nullptr, nullptr));
  const bson_t* document = nullptr;
  std::string holder;
  if (mongoc_cursor_next(cursor.get(), &document)) {
    bson_iter_t run;
    if (bson_iter_init_find(&run, document, "run") && BSON_ITER_HOLDS_UTF8(&run)) {
      // Copied into a string because the document belongs to the cursor.
      holder = bson_iter_utf8(&run, nullptr);
    }
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on an error. Without this check a lost
  // connection would be reported as a database that holds no claim.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    return fail(mongo::toError(error).context(fmt::format("read the claim on {}", database_)));
  }
  if (holder == runId_) return {};
  return fail(
      Error(kErrScratchNotOurs)
          .detail(fmt::format("{} {}", database_, holder.empty() ? "holds no claim" : "is claimed by another run")));
}

// Drops the claim collection alone, leaving other collections in place.
Status ScratchClaim::release() const {
  if (Status ours = checkOurs(); !ours) return ours;
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(client_, database_.c_str(), std::string(kClaimCollection).c_str()));
  bson_error_t error;
  if (!mongoc_collection_drop_with_opts(collection.get(), nullptr, &error)) return fail(mongo::toError(error));
  return {};
}

// The ownership check must come first, because this drop takes every collection in the database
// with it. When the check fails, its error is returned and nothing is dropped.
Status ScratchClaim::dropDatabase() const {
  if (Status ours = checkOurs(); !ours) return ours;
  const mongo::DatabasePtr handle(mongoc_client_get_database(client_, database_.c_str()));
  bson_error_t error;
  if (!mongoc_database_drop_with_opts(handle.get(), nullptr, &error)) {
    return fail(mongo::toError(error).context(fmt::format("drop the scratch database {}", database_)));
  }
  return {};
}

}  // namespace kelvane::backup
