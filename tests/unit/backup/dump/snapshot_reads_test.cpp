/*
 * Checks how a dump reads all its collections at one moment. offersSnapshotReads() decides from
 * the server's hello reply whether to try. A SnapshotReads then goes through a cycle for each
 * find: appendReadConcern() adds what the command should ask for, and take() gets the reply or the
 * error. The first reply fixes the cluster time that later finds ask for, or ends the attempt,
 * after which finds carry no read concern. The order matters: the same refusal means "send again"
 * before a time is fixed and is an error afterwards.
 */
#include "backup/dump/snapshot_reads.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>
#include <string_view>

#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// Replies as MongoDB servers sent them (trimmed to what is read here).
constexpr std::string_view kReplicaSetPrimary70 =
    R"({"topologyVersion": {"processId": {"$oid": "65a1b2c3d4e5f60718293a4b"}, "counter": 6},
        "hosts": ["db1:27017", "db2:27017", "db3:27017"], "setName": "rs0", "setVersion": 1,
        "isWritablePrimary": true, "secondary": false, "primary": "db1:27017", "me": "db1:27017",
        "maxWireVersion": 21, "minWireVersion": 0, "ok": 1.0})";
// A mongos reports no setName; "isdbgrid" in msg is what identifies it.
constexpr std::string_view kMongos60 =
    R"({"isWritablePrimary": true, "msg": "isdbgrid", "maxWireVersion": 17, "minWireVersion": 0, "ok": 1.0})";
// A member of a replica set, but its wire version 9 is that of MongoDB 4.4, so the set's name
// alone isn't enough.
constexpr std::string_view kReplicaSetSecondary44 =
    R"({"setName": "rs0", "isWritablePrimary": false, "secondary": true, "maxWireVersion": 9, "ok": 1.0})";
constexpr std::string_view kStandalone70 =
    R"({"isWritablePrimary": true, "maxWireVersion": 21, "minWireVersion": 0, "readOnly": false, "ok": 1.0})";
// Reports the same wire version 21 as the 7.0 primary, but neither a setName nor "isdbgrid", so
// the version alone isn't enough either.
constexpr std::string_view kFerretDb =
    R"({"isWritablePrimary": true, "maxBsonObjectSize": 16777216, "logicalSessionTimeoutMinutes": 30,
        "minWireVersion": 0, "maxWireVersion": 21, "readOnly": false, "ok": 1.0})";

// Holds two times: the cursor's atClusterTime (1767225600, 3) is the moment of the read, and the
// outer $clusterTime (1767225601, 1) is a later one that must not be taken for it.
constexpr std::string_view kFirstFindAtClusterTime =
    R"({"cursor": {"firstBatch": [{"_id": 1}], "id": {"$numberLong": "7493282110483937461"},
                   "ns": "control.keys", "atClusterTime": {"$timestamp": {"t": 1767225600, "i": 3}}},
        "ok": 1.0, "$clusterTime": {"clusterTime": {"$timestamp": {"t": 1767225601, "i": 1}}}})";
constexpr std::string_view kLaterFindAtClusterTime =
    R"({"cursor": {"firstBatch": [], "id": {"$numberLong": "0"}, "ns": "control.secrets",
                   "atClusterTime": {"$timestamp": {"t": 1767225600, "i": 3}}}, "ok": 1.0})";
constexpr std::string_view kFindWithoutTime =
    R"({"cursor": {"firstBatch": [{"_id": 1}], "id": {"$numberLong": "0"}, "ns": "control.keys"}, "ok": 1.0})";

mongo::BsonPtr bson(std::string_view json) {
  bson_error_t error{};
  mongo::BsonPtr document(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                             static_cast<ssize_t>(json.size()), &error));
  EXPECT_TRUE(document) << error.message;
  return document;
}

// A server's refusal as the client library hands it over.
bson_error_t serverError(std::uint32_t code, const char* message) {
  // Zeroed first, and the message goes in through "%s", so a percent sign in it isn't read as a
  // format.
  bson_error_t error{};
  bson_set_error(&error, MONGOC_ERROR_SERVER, code, "%s", message);
  return error;
}

// The read concern the next find sends, as canonical Extended JSON; empty
// when it sends none.
std::string readConcernOf(const SnapshotReads& reads) {
  mongo::Document command;
  reads.appendReadConcern(*command.get());
  if (bson_empty(command.get())) return "";
  // libbson allocates this string for the caller; the handle frees it after the copy into the
  // returned string.
  const mongo::StringPtr json(bson_as_canonical_extended_json(command.get(), nullptr));
  return json.get();
}

// Compared character by character, so the spacing has to be that of libbson's canonical Extended
// JSON.
constexpr std::string_view kAskSnapshot = R"({ "readConcern" : { "level" : "snapshot" } })";
constexpr std::string_view kAtTheFirstTime =
    R"({ "readConcern" : { "level" : "snapshot", "atClusterTime" : { "$timestamp" : { "t" : 1767225600, "i" : 3 } } } })";

TEST(OffersSnapshotReads, OnlyReplicaSetsAndMongosOfMongoDb50OrLater) {
  const struct {
    const char* what;
    std::string_view hello;
    bool offered;
  } cases[] = {
      {"replica set primary, 7.0", kReplicaSetPrimary70, true},
      {"mongos, 6.0", kMongos60, true},
      {"replica set secondary, 4.4", kReplicaSetSecondary44, false},
      {"standalone, 7.0", kStandalone70, false},
      {"FerretDB", kFerretDb, false},
  };
  for (const auto& c : cases) EXPECT_EQ(offersSnapshotReads(*bson(c.hello)), c.offered) << c.what;
}

TEST(SnapshotReads, TheFirstFindsTimeIsAskedOfEveryLaterFind) {
  SnapshotReads reads(true);
  EXPECT_EQ(readConcernOf(reads), kAskSnapshot);
  EXPECT_EQ(reads.clusterTime(), std::nullopt);

  // A null error means that the find succeeded. The result says whether to send the same find
  // again; false lets this reply stand.
  const Result<bool> first = reads.take(*bson(kFirstFindAtClusterTime), nullptr);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(reads.clusterTime(), (ClusterTime{.t = 1767225600, .i = 3}));
  EXPECT_EQ(readConcernOf(reads), kAtTheFirstTime);

  // Its batch is empty, yet it counts as a read at the same moment and leaves the fixed time as it
  // was.
  ASSERT_TRUE(reads.take(*bson(kLaterFindAtClusterTime), nullptr));
  EXPECT_EQ(readConcernOf(reads), kAtTheFirstTime);
  EXPECT_EQ(reads.clusterTime(), (ClusterTime{.t = 1767225600, .i = 3}));
}

TEST(SnapshotReads, WithoutASnapshotEveryFindReadsTheLatestData) {
  {
    SnapshotReads notOffered(false);
    EXPECT_EQ(readConcernOf(notOffered), "");
    // The reply does name a time, but none was asked for, so it isn't kept.
    ASSERT_TRUE(notOffered.take(*bson(kFirstFindAtClusterTime), nullptr));
    EXPECT_EQ(notOffered.clusterTime(), std::nullopt);
  }
  {
    // A server that takes the read concern and names no time.
    SnapshotReads answeredWithoutTime(true);
    ASSERT_TRUE(answeredWithoutTime.take(*bson(kFindWithoutTime), nullptr));
    // The attempt is over after one reply without a time; later finds don't ask again.
    EXPECT_EQ(readConcernOf(answeredWithoutTime), "");
    EXPECT_EQ(answeredWithoutTime.clusterTime(), std::nullopt);
  }
  {
    // An older server or proxy refuses the option: the same find again, plainly.
    SnapshotReads refused(true);
    const bson_error_t error =
        serverError(72, "readConcern level 'snapshot' is only supported in multi-statement transactions");
    const Result<bool> again = refused.take(*bson(R"({"ok": 0.0, "code": 72})"), &error);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    // The read concern is already gone when take() returns true, so the repeated find goes out
    // without the option that was refused.
    EXPECT_EQ(readConcernOf(refused), "");
    EXPECT_EQ(refused.clusterTime(), std::nullopt);
  }
}

TEST(SnapshotReads, FailuresEndTheDumpNamingWhatToDo) {
  // The full text is checked because it tells the user which two ways out there are: a longer
  // history on the server or a dump without a snapshot.
  const std::string tooOld =
      "the server no longer holds the moment this backup reads at (SnapshotTooOld): the dump took longer than the "
      "server keeps its history; raise the server's minSnapshotHistoryWindowInSeconds (300 by default), or pass "
      "--no-snapshot to read the collections one after another";
  const bson_error_t snapshotTooOld =
      serverError(239, "Read timestamp Timestamp(1767225600, 3) is older than the oldest available timestamp.");
  const mongo::BsonPtr errorReply = bson(R"({"ok": 0.0, "code": 239, "codeName": "SnapshotTooOld"})");

  // On a later find, at the time the first one fixed.
  SnapshotReads later(true);
  // Fixes the time first, so that the failure below is one of a later find.
  ASSERT_TRUE(later.take(*bson(kFirstFindAtClusterTime), nullptr));
  const Result<bool> find = later.take(*errorReply, &snapshotTooOld);
  ASSERT_FALSE(find);
  EXPECT_TRUE(find.error().is(kErrSnapshotTooOld));
  EXPECT_EQ(find.error().text(), tooOld);

  // On a getMore of a cursor, part way through a collection.
  const Error getMore = readError(snapshotTooOld);
  EXPECT_TRUE(getMore.is(kErrSnapshotTooOld));
  EXPECT_EQ(getMore.text(), tooOld);

  // Once the moment is fixed, a refusal is no reason to read another one.
  const bson_error_t refusal = serverError(72, "invalid options");
  const Result<bool> refusedLater = later.take(*bson(R"({"ok": 0.0, "code": 72})"), &refusal);
  ASSERT_FALSE(refusedLater);
  EXPECT_EQ(refusedLater.error().text(), "invalid options");

  // Any other failure of the first find is its own.
  SnapshotReads first(true);
  const bson_error_t unauthorized = serverError(13, "not authorized on control to execute command { find: ... }");
  const Result<bool> denied = first.take(*bson(R"({"ok": 0.0, "code": 13})"), &unauthorized);
  ASSERT_FALSE(denied);
  EXPECT_FALSE(denied.error().is(kErrSnapshotTooOld));
  EXPECT_EQ(denied.error().text(), "not authorized on control to execute command { find: ... }");
}

}  // namespace
}  // namespace kelvane::backup
