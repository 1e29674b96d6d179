/*
 * Runs dump against a live server and checks its three visible results: the Manifest it returns,
 * the bytes it hands to the sink, and the commands it sends. A MemorySink stands for the archive,
 * so a refused or failed dump can be shown to have written nothing. Early failures are provoked
 * with a client that cannot reach a server, later ones with a spill directory that does not exist.
 * The last tests call indexSpecsJson directly to pin down the text of an index member.
 */
#include "backup/dump.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "backup/archive_reader.h"
#include "backup/dump/batch_size.h"
#include "backup/fingerprint.h"
#include "mongo/handles.h"
#include "support/command_log.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

// Returns void because the ASSERT macros can only be used in such functions. The length -1 tells
// libbson to measure the zero-terminated text itself.
void runCommand(const testing::TestDatabase& db, const char* json) {
  bson_error_t error;
  mongo::BsonPtr command(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error));
  ASSERT_TRUE(command) << error.message;
  mongo::DatabasePtr database(mongoc_client_get_database(db.client(), db.name().c_str()));
  bson_t reply;
  const bool ok = mongoc_database_write_command_with_opts(database.get(), command.get(), nullptr, &reply, &error);
  // The driver initialises the reply on failure too, so it is released before the assertion, which
  // would otherwise return early and leak it.
  bson_destroy(&reply);
  ASSERT_TRUE(ok) << error.message;
}

void insert(const testing::TestDatabase& db, const std::string& collection, const char* json) {
  bson_error_t error;
  mongo::BsonPtr document(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error));
  ASSERT_TRUE(document) << error.message;
  const mongo::CollectionPtr target = db.collection(collection);
  ASSERT_TRUE(mongoc_collection_insert_one(target.get(), document.get(), nullptr, nullptr, &error)) << error.message;
}

// 64 hexadecimal characters, the length the key check demands.
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A client that has never reached a server: any database operation fails.
mongo::ClientPtr clientNowhere() {
  // Creating the client opens no connection, so this succeeds and the first operation fails
  // instead. The 100 ms limit replaces the driver's default of 30 seconds and keeps these tests
  // quick.
  return mongo::ClientPtr(mongoc_client_new("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=100"));
}

TEST(Dump, RefusesTheKeyBeforeTouchingTheDatabase) {
  const testing::TestDatabase db;  // the client library's runtime
  const mongo::ClientPtr nowhere = clientNowhere();
  // The second case sets allowNoKey and still expects a refusal: the flag excuses an absent key,
  // not a malformed one. In "0x0102" the "0" is character 1 and the "x" character 2, so the
  // position in the message counts from one.
  const struct {
    const char* key;
    bool allowNoKey;
    const Sentinel& sentinel;
    const char* text;
  } cases[] = {
      {"", false, kErrNoKey,
       "KEY_ENCRYPTION_KEY is not set: pass --allow-no-key only if this deployment stores no encrypted data"},
      {"0x0102", true, kErrBadKey,
       "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): not hexadecimal: character 2 is not a digit "
       "0-9 or a-f"},
  };
  for (const auto& c : cases) {
    testing::MemorySink out;
    const Result<Manifest> manifest = dump({.client = nowhere.get(),
                                            .database = "control",
                                            .exclude = {},
                                            .keyHex = c.key,
                                            .allowNoKey = c.allowNoKey,
                                            .toolVersion = "v0",
                                            .out = out});
    ASSERT_FALSE(manifest) << c.key;
    EXPECT_TRUE(manifest.error().is(c.sentinel));
    // With this client any database call would fail with an error of its own, so getting exactly
    // the key's message shows that the key is checked first.
    EXPECT_EQ(manifest.error().text(), c.text);
    EXPECT_TRUE(out.data.empty());
  }
}

TEST(Dump, FailureBeforeTheFirstMemberWritesNothing) {
  const testing::TestDatabase db;
  const mongo::ClientPtr nowhere = clientNowhere();
  testing::MemorySink out;
  const Result<Manifest> manifest = dump({.client = nowhere.get(),
                                          .database = "control",
                                          .exclude = {},
                                          .keyHex = "",
                                          .allowNoKey = true,
                                          .toolVersion = "v0",
                                          .out = out});
  ASSERT_FALSE(manifest);
  // The empty key is allowed here, so the dump gets past the key check and stops at its first
  // query. Only the prefix is compared, as the rest is the driver's wording.
  EXPECT_TRUE(manifest.error().text().starts_with("list collections: ")) << manifest.error().text();
  // Not even a gzip header may reach the sink before there is a member to write.
  EXPECT_TRUE(out.data.empty());
}

TEST(Dump, RecordsSortedCollectionsExclusionsAndProvenance) {
  const testing::TestDatabase db;
  insert(db, "alpha", R"({"_id": 1, "s": "a"})");
  insert(db, "alpha", R"({"_id": 2, "s": "bb"})");
  insert(db, "Zeta", R"({"_id": 1})");
  insert(db, "skipped", R"({"_id": 1})");
  // Created by command, because an insert would leave a document in it and the zero counts below
  // need a collection with none.
  runCommand(db, R"({"create": "empty"})");

  testing::MemorySink out;
  // Holds a repeated name and one that matches no collection. Neither is an error, and the
  // manifest must record the list just as given, in this order and with the repeat.
  const std::vector<std::string> exclude{"skipped", "ghost", "skipped"};
  const Result<Manifest> manifest = dump({.client = db.client(),
                                          .database = db.name(),
                                          .exclude = exclude,
                                          .keyHex = kKey,
                                          .allowNoKey = true,
                                          .toolVersion = "v9.9.9",
                                          .out = out});
  ASSERT_TRUE(manifest) << manifest.error().text();

  ASSERT_TRUE(manifest->collections);
  std::vector<std::string> names;
  for (const CollectionEntry& entry : *manifest->collections) names.push_back(entry.name);
  // The order is by byte value: "Z" (0x5A) sorts before "a" (0x61), so "Zeta" precedes "alpha".
  // The indexes 1 and 2 used below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "empty"}));
  EXPECT_EQ((*manifest->collections)[1].documents, 2);
  EXPECT_EQ((*manifest->collections)[2].documents, 0);
  EXPECT_EQ((*manifest->collections)[2].bytes, 0);
  EXPECT_EQ(manifest->excluded, exclude);
  // allowNoKey is set in this dump as well, yet a key that is given must still leave its
  // fingerprint.
  EXPECT_EQ(manifest->keyFingerprint, fingerprintHex(kKey).value());
  EXPECT_EQ(manifest->formatVersion, 1);
  EXPECT_EQ(manifest->kelvaneVersion, "v9.9.9");
  EXPECT_EQ(manifest->mongodb, db.name());
  EXPECT_EQ(manifest->mongoServerVersion, mongo::mongoServerVersion(db.client()).value());
  EXPECT_FALSE(manifest->hostname.empty());
  EXPECT_GT(manifest->createdAt.seconds, 0);
  // Ten bytes is the length of the fixed gzip header, and 0x1f 0x8b are the two bytes it starts
  // with. The size is asserted first so that a short output ends the test before it is indexed.
  ASSERT_GE(out.data.size(), 10u);
  EXPECT_EQ(out.data[0], 0x1f);
  EXPECT_EQ(out.data[1], 0x8b);
}

TEST(Dump, EmptyDatabaseIsRefusedUnlessAllowed) {
  const testing::TestDatabase db;
  testing::MemorySink refusedOut;
  // allowEmpty is left at its default here, and that default must refuse. allowNoKey is set so
  // that the missing key does not end the dump earlier.
  const Result<Manifest> refused = dump({.client = db.client(),
                                         .database = db.name(),
                                         .exclude = {},
                                         .keyHex = "",
                                         .allowNoKey = true,
                                         .toolVersion = "v0",
                                         .out = refusedOut});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrEmptyDatabase));
  EXPECT_TRUE(refused.error().text().starts_with("database holds no collections: " + db.name()))
      << refused.error().text();
  EXPECT_TRUE(refusedOut.data.empty());

  testing::MemorySink out;
  const Result<Manifest> manifest = dump({.client = db.client(),
                                          .database = db.name(),
                                          .exclude = {},
                                          .keyHex = "",
                                          .allowNoKey = true,
                                          .allowEmpty = true,
                                          .toolVersion = "v0",
                                          .out = out});
  ASSERT_TRUE(manifest) << manifest.error().text();
  // Absent and empty are different answers: with no views the field is not set at all, while
  // collections and excluded are present as empty lists.
  EXPECT_EQ(manifest->views, std::nullopt);
  EXPECT_EQ(manifest->collections, std::vector<CollectionEntry>{});
  EXPECT_EQ(manifest->excluded, std::vector<std::string>{});
  // A dump made without a key records no fingerprint, rather than one of the empty text.
  EXPECT_EQ(manifest->keyFingerprint, std::nullopt);
}

TEST(Dump, ACollectionPastTheSpillThresholdIsTheSameMemberAndLeavesNoFile) {
  const testing::TestDatabase db;
  // The pads run from 300 to 339 bytes, 12,780 in all, so "alpha" is far past the threshold of
  // 1000 used below. The doubled braces are fmt's escape for a literal one.
  for (int i = 0; i < 40; ++i) {
    insert(db, "alpha", fmt::format(R"({{"_id": {}, "pad": "{}"}})", i, std::string(300 + i, 'p')).c_str());
  }
  insert(db, "beta", R"({"_id": 1})");
  const testing::TempDir files;
  const std::filesystem::path spillDirectory = files.path() / "spill";
  std::filesystem::create_directory(spillDirectory);

  // Only the sink, the threshold and the directory vary between the dumps, so a difference in the
  // result can come from nothing else.
  const auto dumpWith = [&](ByteSink& out, std::size_t threshold, const std::filesystem::path& directory) {
    return dump({.client = db.client(),
                 .database = db.name(),
                 .exclude = {},
                 .keyHex = kKey,
                 .allowNoKey = false,
                 .toolVersion = "v0",
                 .out = out,
                 .threads = 2,
                 .spillDirectory = directory,
                 .spillThreshold = threshold});
  };
  testing::MemorySink held;
  const Result<Manifest> inMemory = dumpWith(held, SpillingBuffer::kSpillThreshold, spillDirectory);
  ASSERT_TRUE(inMemory) << inMemory.error().text();
  testing::MemorySink spilled;
  const Result<Manifest> throughFile = dumpWith(spilled, 1000, spillDirectory);
  ASSERT_TRUE(throughFile) << throughFile.error().text();

  // The entries are compared rather than the whole manifests, since the creation time may differ
  // between two runs.
  EXPECT_EQ(throughFile->collections, inMemory->collections);
  // Checked after a dump that did spill: its temporary file has to be gone by the time dump
  // returns.
  EXPECT_TRUE(std::filesystem::is_empty(spillDirectory));
  // The reader compares every member with the manifest's length and SHA-256.
  testing::writeFile(files.path() / "spilled.tar.gz", spilled.data);
  const Result<ArchiveReader> reader = ArchiveReader::open(files.path() / "spilled.tar.gz");
  EXPECT_TRUE(reader) << reader.error().text();

  testing::MemorySink nowhere;
  // This directory is never created, so opening a spill file in it must fail.
  const std::filesystem::path missing = files.path() / "missing";
  // The low threshold is what makes the dump touch the directory at all. "alpha" is the first
  // collection and outgrows it, which is why the message names "alpha" and the sink is still
  // empty.
  const Result<Manifest> failed = dumpWith(nowhere, 1000, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "spill alpha: open " + missing.native() + ": No such file or directory");
  EXPECT_TRUE(nowhere.data.empty()) << "nothing is written before the first member is complete";
}

// The fields of a command the client library adds to every command it sends.
bool sessionOrRouting(std::string_view field) {
  // These depend on the session, the topology and the database name, so leaving them in would make
  // an exact comparison of commands differ from run to run.
  return field == "$db" || field == "lsid" || field == "$clusterTime" || field == "$readPreference";
}

// The command's fields other than those the client library adds, as relaxed
// Extended JSON in the order sent.
std::string sentFields(const testing::CommandLog::Command& command) {
  mongo::Document own;
  bson_iter_t field;
  bson_iter_init(&field, command.body.get());
  // Copies field by field instead of rebuilding the command, which keeps both the order and the
  // BSON types as they were sent.
  while (bson_iter_next(&field)) {
    if (!sessionOrRouting(bson_iter_key(&field))) {
      bson_append_value(own.get(), bson_iter_key(&field), -1, bson_iter_value(&field));
    }
  }
  // Relaxed form prints a 32-bit integer as a plain 1, where canonical form would wrap it in
  // "$numberInt". The returned string is a copy, made before the pointer frees libbson's buffer.
  const mongo::StringPtr json(bson_as_relaxed_extended_json(own.get(), nullptr));
  return json.get();
}

TEST(Dump, SendsEachCommandWithNothingBeyondWhatItNeeds) {
  const testing::TestDatabase db;
  insert(db, "things", R"({"_id": 1})");
  const mongo::DatabasePtr handle(mongoc_client_get_database(db.client(), db.name().c_str()));
  // Worked out before the log is opened, so that the commands sent for it are not counted with the
  // dump's own, of which exactly one each is expected.
  const std::int32_t batchSize = batchSizeFor(averageDocumentBytes(handle.get(), "things"));
  ASSERT_GT(batchSize, 0) << "the server tells the collection's average document";
  testing::CommandLog log(db.client());
  testing::MemorySink out;
  const Result<Manifest> manifest = dump({.client = db.client(),
                                          .database = db.name(),
                                          .exclude = {},
                                          .keyHex = kKey,
                                          .allowNoKey = false,
                                          .toolVersion = "v0",
                                          .out = out});
  ASSERT_TRUE(manifest) << manifest.error().text();

  // No projection, sort, limit, time limit or cursor flag; a batch size of
  // about 16 MiB of the collection's average document, which collStats
  // gives; the empty cursor document is how listIndexes asks for a cursor at
  // all.
  const struct {
    const char* name;
    std::string fields;
  } expected[] = {
      {"listCollections", R"({ "listCollections" : 1 })"},
      {"buildInfo", R"({ "buildInfo" : 1 })"},
      {"collStats", R"({ "collStats" : "things" })"},
      {"find", R"({ "find" : "things", "filter" : {  }, "batchSize" : )" + std::to_string(batchSize) + " }"},
      {"listIndexes", R"({ "listIndexes" : "things", "cursor" : {  } })"},
  };
  for (const auto& e : expected) {
    const std::vector<const testing::CommandLog::Command*> sent = log.named(e.name);
    // One command of each name for a database with a single collection. The assertion also guards
    // front(), here and again for buildInfo after the loop.
    ASSERT_EQ(sent.size(), 1u) << e.name;
    EXPECT_EQ(sentFields(*sent.front()), e.fields);
  }
  const std::vector<const testing::CommandLog::Command*> buildInfo = log.named("buildInfo");
  bson_iter_t database;
  // sentFields strips "$db", so the target is checked separately: buildInfo goes to "admin" and
  // not to the dumped database.
  ASSERT_TRUE(bson_iter_init_find(&database, buildInfo.front()->body.get(), "$db"));
  EXPECT_STREQ(bson_iter_utf8(&database, nullptr), "admin");
}

TEST(IndexSpecsJSON, JoinsLibbsonTextAndEscapesHtmlCharacters) {
  const testing::TestDatabase db;
  runCommand(db, R"({"createIndexes": "things", "indexes": [
      {"key": {"x": 1}, "name": "x<1&y>\u2028"},
      {"key": {"email": 1}, "name": "email_unique", "unique": true}]})");
  const mongo::CollectionPtr things = db.collection("things");
  const Result<std::string> json = indexSpecsJson(things.get(), "things");
  ASSERT_TRUE(json) << json.error().text();

  EXPECT_EQ(json->find_first_of("<>&"), std::string::npos) << *json;
  // These three bytes are U+2028 in UTF-8. Like the angle brackets and the ampersand, it may
  // appear only as an escape.
  EXPECT_EQ(json->find("\xE2\x80\xA8"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("x\u003c1\u0026y\u003e\u2028")"), std::string::npos) << *json;
  // Elements keep libbson's spacing and are joined with a bare comma.
  EXPECT_TRUE(json->starts_with("[{ ")) << *json;
  // Each element ends in " }" and starts with "{ ", so this text can occur only where two elements
  // meet with nothing but a comma between them.
  EXPECT_NE(json->find(" },{ "), std::string::npos) << *json;
  EXPECT_TRUE(json->ends_with(" }]")) << *json;

  // Servers differ in the order they list indexes; the member keeps theirs.
  std::map<std::string, nlohmann::json> byName;
  for (const nlohmann::json& spec : nlohmann::json::parse(*json)) byName[spec.at("name")] = spec;
  // Three, not two: the server adds the "_id_" index itself when createIndexes brings the
  // collection into being.
  ASSERT_EQ(byName.size(), 3u) << *json;
  EXPECT_EQ(byName.at("_id_").at("key"), nlohmann::json({{"_id", 1}}));
  // Here the compiler produces the real U+2028, so finding the entry shows that the escapes decode
  // back to the original name.
  EXPECT_EQ(byName.at("x<1&y>\u2028").at("key"), nlohmann::json({{"x", 1}}));
  EXPECT_EQ(byName.at("email_unique").at("unique"), true);
}

TEST(IndexSpecsJSON, MissingCollectionHasNoIndexes) {
  const testing::TestDatabase db;
  const mongo::CollectionPtr missing = db.collection("missing");
  const Result<std::string> json = indexSpecsJson(missing.get(), "missing");
  ASSERT_TRUE(json) << json.error().text();
  // A collection that does not exist reads as one without indexes, and the result is still a valid
  // JSON array.
  EXPECT_EQ(*json, "[]");
}

}  // namespace
}  // namespace kelvane::backup
