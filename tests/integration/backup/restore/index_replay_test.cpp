/*
 * Feeds index members, as JSON text, through indexSpecsFrom and replayIndexSpecs into a live
 * database, then checks what was built, what was sent and what was reported. The outcome of a
 * failed build depends on the index: a unique one that the data contradicts ends the replay with
 * an error, while other failures become warnings and the next specification is tried. The Replay
 * fixture ties one database to the warnings raised on it, and a CommandLog on the same client
 * shows the commands as they left.
 */
#include "backup/restore/index_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/archive/member_formats/index_spec.h"
#include "backup/restore.h"
#include "support/command_log.h"
#include "support/test_database.h"

namespace kelvane::backup {
namespace {

using testing::CommandLog;
using testing::TestDatabase;

// Warnings gather here over every run made with one fixture, so a test that replays twice sees
// those of both.
struct Replay {
  TestDatabase db;
  std::vector<std::string> warnings;

  RestoreOptions options() {
    RestoreOptions o;
    o.client = db.client();
    o.database = db.name();
    // The callback captures this fixture by pointer, so the options must not outlive it. The text
    // is copied into the vector, as a string_view owns nothing.
    o.onWarning = [this](std::string_view text) { warnings.emplace_back(text); };
    return o;
  }
  Result<ReplayedIndexes> run(const std::string& collection, std::string_view member) {
    const Result<std::vector<IndexSpec>> specs = indexSpecsFrom(member);
    // A member that cannot be parsed comes back through the same Result as a failed replay, so a
    // test has one value to check.
    if (!specs) return fail(specs.error());
    return replayIndexSpecs(db.collection(collection).get(), collection, *specs, options());
  }
  void insert(const std::string& collection, const char* json) {
    mongo::BsonPtr document(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, nullptr));
    ASSERT_TRUE(
        mongoc_collection_insert_one(db.collection(collection).get(), document.get(), nullptr, nullptr, nullptr));
  }
  std::vector<std::string> indexNames(const std::string& collection) {
    std::vector<std::string> names;
    mongo::CursorPtr cursor(mongoc_collection_find_indexes_with_opts(db.collection(collection).get(), nullptr));
    const bson_t* index;
    while (mongoc_cursor_next(cursor.get(), &index)) {
      bson_iter_t name;
      // The index document belongs to the cursor and lasts only until its next step, hence the
      // copy. Names keep the order in which the server lists them.
      if (bson_iter_init_find(&name, index, "name")) names.emplace_back(bson_iter_utf8(&name, nullptr));
    }
    return names;
  }
};

// Canonical form spells out number types, -1 becoming { "$numberInt" : "-1" }, so a value that
// changed its type on the way would show.
std::string canonical(const bson_t* document) {
  const mongo::StringPtr json(bson_as_canonical_extended_json(document, nullptr));
  return json.get();
}

TEST(ReplayIndexes, NothingToReplayCreatesNothing) {
  Replay replay;
  CommandLog log(replay.db.client());
  // Three ways to have nothing to do: an empty list, only the "_id_" index that the server makes
  // by itself, and a specification without a key. The log spans all three runs.
  for (const char* member :
       {"[]", R"([{"v": 2, "key": {"_id": 1}, "name": "_id_"}])", R"([{"name": "keyless", "unique": true}])"}) {
    const Result<ReplayedIndexes> created = replay.run("c", member);
    ASSERT_TRUE(created) << member << ": " << created.error().text();
    EXPECT_EQ(created->built, 0) << member;
  }
  EXPECT_TRUE(log.named("createIndexes").empty());
  // Specifications passed over in this way are skipped silently and do not count as failures.
  EXPECT_TRUE(replay.warnings.empty());
}

TEST(ReplayIndexes, SendsEachSpecificationAloneWithoutVersionOrNamespace) {
  Replay replay;
  CommandLog log(replay.db.client());
  // Three specifications go in and two are built, "_id_" being skipped. The key {"b": -1, "a": 1}
  // is deliberately not alphabetical, because the order of fields in a compound key is part of the
  // index.
  const Result<ReplayedIndexes> created =
      replay.run("c", R"([{"v": 2, "key": {"_id": 1}, "name": "_id_", "ns": "x.c"},)"
                      R"({"v": 2, "key": {"b": -1, "a": 1}, "name": "b_a", "ns": "x.c", "sparse": true},)"
                      R"({"v": 2, "unique": true, "key": {"u": 1}, "name": "u_\u003c1"}])");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->built, 2);

  const std::vector<const CommandLog::Command*> sent = log.named("createIndexes");
  ASSERT_EQ(sent.size(), 2u);
  // The command itself is exactly the two fields; the client adds only its
  // routing fields ("$db", "lsid", ...) after them.
  auto head = [](const bson_t* command) {
    bson_t fields = BSON_INITIALIZER;
    bson_iter_t iter;
    bson_iter_init(&iter, command);
    // Stops after two fields, which leaves out whatever the client appended. A null key makes
    // libbson reuse the name the iterator is on.
    for (int i = 0; i < 2 && bson_iter_next(&iter); ++i) bson_append_iter(&fields, nullptr, 0, &iter);
    std::string json = canonical(&fields);
    bson_destroy(&fields);
    return json;
  };
  EXPECT_EQ(head(sent[0]->body.get()),
            R"({ "createIndexes" : "c", "indexes" : [ { "key" : { "b" : { "$numberInt" : "-1" }, )"
            R"("a" : { "$numberInt" : "1" } }, "name" : "b_a", "sparse" : true } ] })");
  EXPECT_EQ(head(sent[1]->body.get()),
            R"({ "createIndexes" : "c", "indexes" : [ { "unique" : true, "key" : { "u" : { "$numberInt" : "1" } }, )"
            R"("name" : "u_<1" } ] })");
  EXPECT_EQ(replay.indexNames("c"), (std::vector<std::string>{"_id_", "b_a", "u_<1"}));
}

TEST(ReplayIndexes, AddsNoWriteConcernEvenWhenTheConnectionStringSetsOne) {
  Replay replay;
  const mongo::UriPtr uri(mongoc_uri_new(replay.db.uri().c_str()));
  mongoc_write_concern_t* majority = mongoc_write_concern_new();
  // The 0 means no time limit on the write concern.
  mongoc_write_concern_set_wmajority(majority, 0);
  mongoc_uri_set_write_concern(uri.get(), majority);
  // The URI keeps its own copy, so this one can be released at once.
  mongoc_write_concern_destroy(majority);
  const mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
  CommandLog log(client.get());
  RestoreOptions options = replay.options();
  // The options must name the same client as the collection, and the log listens on that client,
  // not on the fixture's.
  options.client = client.get();

  const mongo::CollectionPtr collection(mongoc_client_get_collection(client.get(), replay.db.name().c_str(), "c"));
  const Result<std::vector<IndexSpec>> specs = indexSpecsFrom(R"([{"v": 2, "key": {"a": 1}, "name": "a_1"}])");
  ASSERT_TRUE(specs) << specs.error().text();
  const Result<ReplayedIndexes> created = replayIndexSpecs(collection.get(), "c", *specs, options);
  ASSERT_TRUE(created) << created.error().text();
  const std::vector<const CommandLog::Command*> sent = log.named("createIndexes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(bson_has_field(sent[0]->body.get(), "writeConcern")) << canonical(sent[0]->body.get());
}

TEST(ReplayIndexes, AUniqueIndexOverDuplicatesEndsTheRestoreAndKeepsEarlierIndexes) {
  Replay replay;
  replay.insert("users", R"({"_id": 1, "email": "a@x", "age": 3})");
  replay.insert("users", R"({"_id": 2, "email": "a@x", "age": 3})");
  // "age_1" comes first and is built, "email_1" meets the two equal addresses and ends the replay,
  // and "n_1" is never tried. Nothing is rolled back, so "age_1" stays.
  const Result<ReplayedIndexes> created =
      replay.run("users", R"([{"v": 2, "key": {"age": 1}, "name": "age_1"},)"
                          R"({"v": 2, "key": {"email": 1}, "name": "email_1", "unique": true},)"
                          R"({"v": 2, "key": {"n": 1}, "name": "n_1"}])");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is(kErrIndexBuild));
  EXPECT_TRUE(created.error().text().starts_with("index could not be built on the restored data: email_1 on users: "))
      << created.error().text();
  EXPECT_EQ(replay.indexNames("users"), (std::vector<std::string>{"_id_", "age_1"}));
}

TEST(ReplayIndexes, AnyOtherFailureIsAWarningAndTheReplayGoesOn) {
  Replay replay;
  replay.insert("users", R"({"_id": 1, "email": "a@x"})");
  replay.insert("users", R"({"_id": 2, "email": "a@x"})");
  // The second "a" clashes with the first; a "unique" that is no boolean
  // does not make an index unique.
  const Result<ReplayedIndexes> created = replay.run(
      "users", R"([{"key": {"x": 1}, "name": "a"}, {"key": {"y": 1}, "name": "a"},)"
               R"({"key": {"email": 1}, "name": "email_1", "unique": 1}, {"key": {"z": 1}, "name": "z_1"}])");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->built, 2);
  // Listed in the order of the member, which the warnings below follow too.
  EXPECT_EQ(created->notBuilt, (std::vector<std::string>{"a", "email_1"}));
  ASSERT_EQ(replay.warnings.size(), 2u);
  EXPECT_TRUE(replay.warnings[0].starts_with("index a on users was not created: ")) << replay.warnings[0];
  EXPECT_TRUE(replay.warnings[1].starts_with("index email_1 on users was not created: ")) << replay.warnings[1];
  EXPECT_EQ(replay.indexNames("users"), (std::vector<std::string>{"_id_", "a", "z_1"}));
}

TEST(ReplayIndexes, AnIndexThatExistsAlreadyCountsAsCreated) {
  Replay replay;
  const char* member = R"([{"v": 2, "key": {"a": 1}, "name": "a_1", "unique": true}])";
  ASSERT_TRUE(replay.run("c", member));
  const Result<ReplayedIndexes> again = replay.run("c", member);
  ASSERT_TRUE(again) << again.error().text();
  // The second run makes nothing new and still reports 1: the count is of specifications
  // satisfied, not of indexes added.
  EXPECT_EQ(again->built, 1);
  EXPECT_TRUE(again->notBuilt.empty());
  EXPECT_TRUE(replay.warnings.empty());
}

TEST(ReplayIndexes, ReadsANameThatIsNotValidUtf8Leniently) {
  Replay replay;
  const Result<ReplayedIndexes> created = replay.run("c", "[{\"key\": {\"a\": 1}, \"name\": \"caf\xE9\"}]");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->built, 1);
  // The lone byte E9 is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
  // index is built under that name instead of being rejected.
  EXPECT_EQ(replay.indexNames("c"), (std::vector<std::string>{"_id_", "caf\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace kelvane::backup
