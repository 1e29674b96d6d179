/*
 * Runs whole restores of small archives into a test database and checks three things: what the
 * server then holds, what the restore reports, and which commands it sent. OpenedArchive writes
 * collections to a real archive file and reopens it, and Target turns that into RestoreOptions,
 * either on one client or through a pool. The restore fills a list of RestoredCollection, which
 * the tests read after a failure too, because it tells which collections were finished and which
 * were left partial. Command logs show the order of commands, the batch sizes and the sending
 * threads.
 */
#include "backup/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive/spilling_buffer.h"
#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "backup/fingerprint.h"
#include "mongo/collection_names.h"
#include "support/command_log.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::CommandLog;
using testing::TestDatabase;

// {_id: first + i} for i below `count`.
DocumentBuffer documents(int count, int first = 0) {
  DocumentBuffer buffer;
  // The _ids rise with position, so a test can compare natural order with a counted range. A
  // different `first` keeps the contents of two collections apart: documents(5, 10) holds 10 to
  // 14.
  for (int i = 0; i < count; ++i) {
    mongo::Document document;
    BSON_APPEND_INT32(document.get(), "_id", first + i);
    buffer.append({bson_get_data(document.get()), document.get()->len});
  }
  return buffer;
}

// A document the server refuses and the archive check does not: a key the
// server does not store.
DocumentBuffer refusedByTheServer() {
  mongo::Document document;
  BSON_APPEND_UTF8(document.get(), "_id", "refused");
  // The BSON itself is well formed, so the fault comes to light in the server's answer to the
  // insert, as an error starting with "insert into" and the collection's name.
  BSON_APPEND_INT32(document.get(), "$where", 1);
  DocumentBuffer buffer;
  buffer.append({bson_get_data(document.get()), document.get()->len});
  return buffer;
}

// One collection of an archive to be: its member and its index member.
struct Archived {
  std::string name;
  DocumentBuffer member;
  // Without a value the archive gets no index member at all, which differs from a list that names
  // just _id_.
  std::optional<std::string> indexes;
};

// An archive written to a file and opened again, as the restore command has it.
class OpenedArchive {
 public:
  // Tests pass a manifest for the fields they care about, such as the server version, the
  // exclusions or the key fingerprint. The format version and the collection list are always set
  // here, so values passed for those two are lost.
  explicit OpenedArchive(std::vector<Archived> collections, Manifest manifest = {}) {
    testing::MemorySink sink;
    ArchiveWriter writer(sink);
    manifest.formatVersion = kFormatVersion;
    manifest.collections.emplace();
    // An exclusion list given by the test is kept; otherwise the manifest says that nothing was
    // excluded.
    if (!manifest.excluded) manifest.excluded.emplace();
    for (const Archived& collection : collections) {
      SpillingBuffer member(collection.member);
      Result<CollectionEntry> entry = writer.writeCollection(collection.name, member);
      EXPECT_TRUE(entry) << entry.error().text();
      // Entries are pushed in the order of the arguments, which makes that the manifest order the
      // restore follows.
      manifest.collections->push_back(*entry);
      if (collection.indexes) {
        EXPECT_TRUE(writer.writeIndexes(collection.name, *collection.indexes));
      }
    }
    // The manifest can be written only now, since its entries come from writing the members. The
    // sink's bytes are saved after this call, so that the file holds the whole archive.
    EXPECT_TRUE(writer.close(manifest));
    const std::filesystem::path path = dir_.path() / "archive.tar.gz";
    testing::writeFile(path, sink.data);
    Result<ArchiveReader> reader = ArchiveReader::open(path);
    // A fatal gtest assertion cannot be used in a constructor. Throwing keeps a test from going on
    // to dereference an empty reader_.
    if (!reader) throw std::runtime_error(reader.error().text());
    reader_.emplace(std::move(*reader));
  }
  ArchiveReader& reader() const { return *reader_; }

 private:
  // Declared before reader_ and so destroyed after it: the reader is gone before its directory
  // object is.
  testing::TempDir dir_;
  mutable std::optional<ArchiveReader> reader_;  // reading collections moves its cursor
};

struct Target {
  TestDatabase db;
  std::vector<std::string> warnings;

  // The options keep a pointer to the archive's reader and a callback into this object, so both
  // must outlive the restore. Passing a temporary OpenedArchive would leave the pointer dangling.
  RestoreOptions options(const OpenedArchive& archive, bool force = false) {
    RestoreOptions o;
    o.client = db.client();
    o.database = db.name();
    o.archive = &archive.reader();
    o.force = force;
    o.onWarning = [this](std::string_view text) { warnings.emplace_back(text); };
    return o;
  }
  // The same, loading through `pool`, whose `client` the restore keeps.
  RestoreOptions pooledOptions(const OpenedArchive& archive, const testing::TestPool& pool,
                               const mongo::PooledClient& client, bool force = false) {
    RestoreOptions o = options(archive, force);
    // Replacing the target's own client means that the pool's log sees what the restore sends on
    // its own thread as well as what the workers send.
    o.client = client.get();
    o.pool = pool.get();
    return o;
  }
  // A collection that does not exist counts as 0. The driver returns -1 when the count fails, and
  // that shows up as a mismatch in the caller's expectation.
  std::int64_t count(const std::string& collection) const {
    mongo::Document filter;
    return mongoc_collection_count_documents(db.collection(collection).get(), filter.get(), nullptr, nullptr, nullptr,
                                             nullptr);
  }
  std::vector<std::string> collections() const {
    const mongo::DatabasePtr handle(mongoc_client_get_database(db.client(), db.name().c_str()));
    std::vector<std::string> names = mongo::collectionNames(handle.get()).value();
    // The server promises no order for its listing, so the names are sorted before tests compare
    // them with a fixed list.
    std::ranges::sort(names);
    return names;
  }
};

TEST(Restore, LoadsEveryCollectionInManifestOrderWithItsIndexes) {
  const OpenedArchive archive({
      {"apps", documents(3), R"([{"v":2,"key":{"_id":1},"name":"_id_"},{"v":2,"key":{"n":1},"name":"n_1"}])"},
      {"empty", documents(0), R"([{"v":2,"key":{"_id":1},"name":"_id_"}])"},
      {"users", documents(2), std::nullopt},
  });
  Target target;
  CommandLog log(target.db.client());
  std::vector<RestoredCollection> restored;
  const Status status = restore(target.options(archive), restored);
  ASSERT_TRUE(status) << status.error().text();
  // The third value counts the indexes built beyond _id_, which the server makes itself: two
  // listed for apps give 1, the lone _id_ of empty gives 0, and users has no index member and
  // gives 0 too.
  EXPECT_EQ(restored, (std::vector<RestoredCollection>{{"apps", 3, 1}, {"empty", 0, 0}, {"users", 2, 0}}));
  EXPECT_EQ(target.count("apps"), 3);
  EXPECT_EQ(target.count("users"), 2);
  EXPECT_EQ(target.collections(), (std::vector<std::string>{"apps", "empty", "users"}));
  // Without options, a collection with documents is made by its first
  // insert; only the empty one needs a create of its own.
  const std::vector<const CommandLog::Command*> creates = log.named("create");
  ASSERT_EQ(creates.size(), 1u);
  bson_iter_t created;
  ASSERT_TRUE(bson_iter_init_find(&created, creates[0]->body.get(), "create"));
  EXPECT_STREQ(bson_iter_utf8(&created, nullptr), "empty");
}

// One ordered stream per collection, so that it comes back in its archived
// order.
TEST(Restore, CutsEachMemberIntoOrderedInsertsOfAThousand) {
  struct Case {
    int documents;
    std::vector<int> batches;
  };
  // 1000 is the edge: it must give one full insert and no empty one after it, while a single
  // document more opens a second batch.
  const Case cases[] = {{1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  for (const Case& c : cases) {
    const OpenedArchive archive({{"c", documents(c.documents), std::nullopt}});
    Target target;
    CommandLog log(target.db.client());
    std::vector<RestoredCollection> restored;
    ASSERT_TRUE(restore(target.options(archive), restored));
    // Kept as a sequence, because the short batch has to come last.
    std::vector<int> batches;
    for (const CommandLog::Command* insert : log.named("insert")) {
      batches.push_back(testing::arrayLength(insert->body.get(), "documents"));
      bson_iter_t ordered;
      ASSERT_TRUE(bson_iter_init_find(&ordered, insert->body.get(), "ordered"));
      EXPECT_TRUE(bson_iter_as_bool(&ordered));
    }
    EXPECT_EQ(batches, c.batches) << c.documents << " documents";
    EXPECT_EQ(restored.at(0).documents, c.documents);
  }
}

// As the restore command runs it: the restore's own client is one of the
// pool's, held throughout, so the workers get one fewer than the pool holds.
TEST(Restore, RunsNoMoreWorkersThanThePoolHasClientsToSpare) {
  struct Case {
    const char* poolOptions;
    std::size_t mostWorkers;  // 0: the inserts go on the restore's own thread
  };
  // One client is held by the restore, so a pool of 1 leaves 0 workers and a pool of 3 leaves 2.
  // In the last case the bound is the 8 asked for in `parallel`.
  const Case cases[] = {{"maxPoolSize=1", 0}, {"maxPoolSize=3", 2}, {"", 8}};
  // At a thousand documents a batch this makes 12 batches for a and 5 for b, enough for several
  // workers to find something to send in either one.
  const OpenedArchive archive({{"a", documents(12000), std::nullopt}, {"b", documents(4500), std::nullopt}});
  for (const Case& c : cases) {
    Target target;
    const testing::TestPool pool(target.db, c.poolOptions);
    const mongo::PooledClient client(pool.get());
    RestoreOptions options = target.pooledOptions(archive, pool, client);
    options.parallel = 8;
    std::vector<RestoredCollection> restored;
    const Status status = restore(options, restored);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(restored, (std::vector<RestoredCollection>{{"a", 12000, 0}, {"b", 4500, 0}})) << c.poolOptions;
    std::map<std::string, std::set<std::thread::id>> threads;  // by collection
    for (const CommandLog::Command* insert : pool.log().named("insert")) {
      bson_iter_t collection;
      ASSERT_TRUE(bson_iter_init_find(&collection, insert->body.get(), "insert"));
      threads[bson_iter_utf8(&collection, nullptr)].insert(insert->thread);
    }
    ASSERT_EQ(threads.size(), 2u);
    for (const auto& [name, senders] : threads) {
      if (c.mostWorkers == 0) {
        EXPECT_EQ(senders, std::set{std::this_thread::get_id()}) << c.poolOptions << ", " << name;
      } else {
        EXPECT_FALSE(senders.contains(std::this_thread::get_id())) << c.poolOptions << ", " << name;
        // The limit is an upper bound, since scheduling decides how many of the workers get hold
        // of a batch.
        EXPECT_LE(senders.size(), c.mostWorkers) << c.poolOptions << ", " << name;
        // More than one sender shows that `parallel` spreads a single collection over several
        // threads, unlike loading several collections side by side.
        EXPECT_GT(senders.size(), 1u) << c.poolOptions << ", " << name;
      }
    }
    EXPECT_EQ(target.count("a"), 12000);
  }
}

TEST(Restore, GivesItsWarningsInOrderBeforeTouchingAnything) {
  Manifest manifest;
  manifest.mongoServerVersion = "1.0.0";
  // audit is listed twice on purpose: the warning below must name it once.
  manifest.excluded = {"audit", "cache", "audit"};
  const OpenedArchive archive({{"users", documents(1), std::nullopt}}, manifest);
  Target target;
  CommandLog log(target.db.client());
  std::vector<std::string> order;
  RestoreOptions options = target.options(archive);
  options.onWarning = [&](std::string_view text) {
    order.emplace_back(text);
    // Checked inside the callback, so the log is judged at the moment of each warning and not
    // after the restore has ended.
    EXPECT_TRUE(log.named("insert").empty()) << "warned after the first write: " << text;
  };
  // Where the caller says what a restore never brings back.
  options.onChecked = [&] { options.onWarning("checked"); };
  std::vector<RestoredCollection> restored;
  ASSERT_TRUE(restore(options, restored));
  // The fixed places matter: the missing fingerprint, then the exclusions, then the caller's own
  // onChecked text, and the version gap last.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0],
            "this archive carries no key fingerprint, so nothing here proves your KEY_ENCRYPTION_KEY opens its "
            "ciphertext");
  // The target holds none of them, so none will be there afterwards.
  EXPECT_EQ(order[1], "this archive excluded audit, cache; " + target.db.name() +
                          " will not have those collections after the restore");
  EXPECT_EQ(order[2], "checked");
  EXPECT_TRUE(order[3].starts_with("this archive came from MongoDB 1.0.0 and you are restoring onto ")) << order[3];
}

TEST(Restore, WithoutAWarningCallbackBehavesTheSame) {
  const OpenedArchive archive({{"users", documents(2), std::nullopt}});
  Target target;
  RestoreOptions options = target.options(archive);
  // The archive has no key fingerprint, so there is a warning to give, and the restore has to get
  // past it with no callback to call.
  options.onWarning = nullptr;
  std::vector<RestoredCollection> restored;
  ASSERT_TRUE(restore(options, restored));
  EXPECT_EQ(restored, (std::vector<RestoredCollection>{{"users", 2, 0}}));
}

TEST(Restore, ARefusalWritesNothing) {
  Manifest manifest;
  // This key and the one in the options are both 64 hex digits, so what the restore refuses is the
  // mismatch and not the form of a key.
  manifest.keyFingerprint = *fingerprintHex(std::string(64, 'a'));
  const OpenedArchive archive({{"users", documents(2), std::nullopt}}, manifest);
  Target target;
  CommandLog log(target.db.client());
  RestoreOptions options = target.options(archive);
  options.keyHex = std::string(64, 'b');
  std::vector<RestoredCollection> restored;
  const Status status = restore(options, restored);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kErrKeyMismatch));
  EXPECT_TRUE(restored.empty());
  EXPECT_TRUE(log.named("listCollections").empty()) << "the key is judged before the target is looked at";
  EXPECT_TRUE(target.warnings.empty());
}

// The _id of each document in natural order, as find() reads them back.
std::vector<int> idsInNaturalOrder(const TestDatabase& db, const std::string& collection) {
  mongo::Document filter;
  // No sort is given, because the order in which the server hands the documents back is what the
  // callers check.
  const mongo::CursorPtr cursor(
      mongoc_collection_find_with_opts(db.collection(collection).get(), filter.get(), nullptr, nullptr));
  std::vector<int> ids;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    bson_iter_t id;
    if (bson_iter_init_find(&id, document, "_id")) ids.push_back(bson_iter_int32(&id));
  }
  return ids;
}

// A collection longer than a batch is read beside the next ones, a batch of
// each in turn, so that each loads by its own ordered stream at once; each
// still comes back in its archived order. A failure in one begun later lets
// those before it load to their end.
TEST(Restore, ReadsCollectionsLongerThanABatchInTurns) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "b refused" : "all good");
    // Long enough that b's failure comes while a's batches are still read.
    const int kA = fails ? 20000 : 3500;
    // The three _id ranges do not overlap, so a document loaded into the wrong collection would
    // show in the comparisons. The refused b is a single document, and its failure can arrive
    // while many of a's 20 batches are still to be read.
    const OpenedArchive archive({
        {"a", documents(kA), std::nullopt},
        {"b", fails ? refusedByTheServer() : documents(2500, 10000), std::nullopt},
        {"c", documents(2500, 20000), std::nullopt},
    });
    Target target;
    const testing::TestPool pool(target.db);
    const mongo::PooledClient client(pool.get());
    RestoreOptions options = target.pooledOptions(archive, pool, client);
    // More than the three collections in the archive, so this setting does not keep any of them
    // waiting.
    options.parallelCollections = 4;
    std::vector<RestoredCollection> restored;
    const Status status = restore(options, restored);
    std::vector<int> ids(kA);
    for (int i = 0; i < kA; ++i) ids[static_cast<std::size_t>(i)] = i;
    // Compared before the status is looked at, since a must be whole and in order in both runs.
    EXPECT_EQ(idsInNaturalOrder(target.db, "a"), ids);
    // front() on an empty list is undefined, so the test must stop here if nothing was reported.
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(restored.front(), (RestoredCollection{"a", kA, 0}));
    if (fails) {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().text().starts_with("insert into b: ")) << status.error().text();
      // The failing run says nothing about c, and the checks below need b and c to be complete.
      continue;
    }
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(restored, (std::vector<RestoredCollection>{{"a", kA, 0}, {"b", 2500, 0}, {"c", 2500, 0}}));
    // The first element spells out its type so that the loop can deduce the list's; the second is
    // then converted to it.
    for (const auto& [name, first] : {std::pair<std::string, int>{"b", 10000}, {"c", 20000}}) {
      std::vector<int> expected(2500);
      for (int i = 0; i < 2500; ++i) expected[static_cast<std::size_t>(i)] = first + i;
      EXPECT_EQ(idsInNaturalOrder(target.db, name), expected) << name;
    }
    // In the order sent: b's first batch went out before a's last.
    std::vector<std::string> sent;
    for (const CommandLog::Command* insert : pool.log().named("insert")) {
      bson_iter_t collection;
      ASSERT_TRUE(bson_iter_init_find(&collection, insert->body.get(), "insert"));
      sent.emplace_back(bson_iter_utf8(&collection, nullptr));
      bson_iter_t ordered;
      ASSERT_TRUE(bson_iter_init_find(&ordered, insert->body.get(), "ordered"));
      EXPECT_TRUE(bson_iter_as_bool(&ordered));
    }
    const auto firstOfB = std::ranges::find(sent, "b");
    // base() points one past the element a reverse search finds, hence the step back. With a, b,
    // a, c sent, the last a is at index 2 and the first b at index 1, so the check holds. If no b
    // had been sent, firstOfB would be the end and the check would fail.
    const auto lastOfA = std::ranges::find(sent.rbegin(), sent.rend(), "a").base() - 1;
    EXPECT_LT(firstOfB, lastOfA);
  }
}

// The server, not the archive, refuses c: an array is no _id.
TEST(Restore, AFailureKeepsTheCollectionsRestoredBeforeIt) {
  // The refused collection stands between good ones, so the test sees both what came before the
  // failure and what would have come after it.
  const OpenedArchive archive({
      {"a", documents(2), std::nullopt},
      {"b", documents(1), std::nullopt},
      {"c", refusedByTheServer(), std::nullopt},
      {"d", documents(1), std::nullopt},
  });
  Target target;
  std::vector<RestoredCollection> restored;
  const Status status = restore(target.options(archive), restored);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("insert into c: ")) << status.error().text();
  // c gets no entry, not even a partial one, as none of its documents went in. A collection that
  // keeps some of its documents after a failure is reported as kPartial instead.
  EXPECT_EQ(restored, (std::vector<RestoredCollection>{{"a", 2, 0}, {"b", 1, 0}}));
  EXPECT_EQ(target.count("a"), 2);
  EXPECT_EQ(target.collections(), (std::vector<std::string>{"a", "b"}))
      << "c, created and left empty by the failure, is dropped again; d never came";
}

TEST(Restore, ForceDropsTheArchivedCollectionsTheTargetHeldAndOnlyThose) {
  const OpenedArchive archive({{"users", documents(2), std::nullopt}, {"fresh", documents(1), std::nullopt}});
  {
    // On an empty target and without force, the same archive must load with no drop command at
    // all.
    Target target;
    CommandLog log(target.db.client());
    std::vector<RestoredCollection> restored;
    ASSERT_TRUE(restore(target.options(archive), restored));
    EXPECT_TRUE(log.named("drop").empty());
  }
  // Shared by the two restores that follow: the first gives it contents, the second replaces part
  // of them.
  Target target;
  {
    // The old users hold _ids 10 to 14 and the archived ones 0 and 1. With no clash between them,
    // loading without a drop would succeed and leave 7 documents, so the count of 2 below proves
    // the drop.
    const OpenedArchive old({{"users", documents(5, 10), std::nullopt}, {"other", documents(1), std::nullopt}});
    std::vector<RestoredCollection> restored;
    ASSERT_TRUE(restore(target.options(old), restored));
  }
  // The first restore left warnings of its own, which would shift the positions checked below.
  target.warnings.clear();
  // Attached only now, so that the log holds the commands of the forced restore alone.
  CommandLog log(target.db.client());
  std::vector<RestoredCollection> restored;
  const Status status = restore(target.options(archive, true), restored);
  ASSERT_TRUE(status) << status.error().text();
  const std::vector<const CommandLog::Command*> drops = log.named("drop");
  ASSERT_EQ(drops.size(), 1u) << "\"fresh\" was not there, so there is nothing to drop";
  bson_iter_t dropped;
  ASSERT_TRUE(bson_iter_init_find(&dropped, drops[0]->body.get(), "drop"));
  EXPECT_STREQ(bson_iter_utf8(&dropped, nullptr), "users");
  // `dropped` is set for users, which the target held, and stays false for fresh, which it did
  // not.
  EXPECT_EQ(restored, (std::vector<RestoredCollection>{{.name = "users", .documents = 2, .dropped = true},
                                                       {.name = "fresh", .documents = 1}}));
  EXPECT_EQ(target.count("users"), 2);
  EXPECT_EQ(target.count("fresh"), 1);
  EXPECT_EQ(target.count("other"), 1);
  // The warning about the missing key fingerprint comes first, which puts the one about leftovers
  // at index 1.
  ASSERT_GE(target.warnings.size(), 2u);
  EXPECT_EQ(target.warnings[1], target.db.name() +
                                    " already holds the collection other, which this archive does not carry: it is "
                                    "left untouched, beside the restored data");
}

// The batches of `a` go to the pool's threads while the restore moves on;
// once one fails, no collection after it is touched: `b`, which --force would
// drop first, keeps what it held.
TEST(Restore, AFailureLeavesTheCollectionsAfterItUntouched) {
  DocumentBuffer twice;
  for (int i = 0; i < 2; ++i) {
    mongo::Document document;
    // Both documents carry the same _id, so an ordered insert stores the first and fails on the
    // second. That is the one document reported for a at the end.
    BSON_APPEND_INT32(document.get(), "_id", 7);
    twice.append({bson_get_data(document.get()), document.get()->len});
  }
  const OpenedArchive archive({{"a", std::move(twice), std::nullopt}, {"b", documents(1), std::nullopt}});
  Target target;
  {
    // Five documents against the archive's one: a count of 5 after the failure means that b was
    // neither dropped nor reloaded.
    const OpenedArchive old({{"b", documents(5, 10), std::nullopt}});
    std::vector<RestoredCollection> restored;
    ASSERT_TRUE(restore(target.options(old), restored));
  }
  const testing::TestPool pool(target.db);
  const mongo::PooledClient client(pool.get());
  RestoreOptions options = target.pooledOptions(archive, pool, client, true);
  // Two workers put a's insert on the pool's threads, so its failure reaches the restore from
  // another thread.
  options.parallel = 2;
  // With one collection at a time, b has to wait for the outcome of a. A higher limit would allow
  // b to be begun, and dropped, before that failure is known.
  options.parallelCollections = 1;
  std::vector<RestoredCollection> restored;
  const Status status = restore(options, restored);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("duplicate key"), std::string::npos) << status.error().text();
  EXPECT_EQ(target.count("b"), 5);
  EXPECT_EQ(restored,
            (std::vector<RestoredCollection>{{.name = "a", .documents = 1, .state = RestoreState::kPartial}}));
}

TEST(Restore, AUniqueIndexThatCannotBeBuiltEndsTheRestore) {
  // The _ids differ and the emails are equal, so both inserts succeed and the conflict appears
  // only when the unique index is built.
  DocumentBuffer duplicates;
  for (int i = 0; i < 2; ++i) {
    mongo::Document document;
    BSON_APPEND_INT32(document.get(), "_id", i);
    BSON_APPEND_UTF8(document.get(), "email", "same@x");
    duplicates.append({bson_get_data(document.get()), document.get()->len});
  }
  // by_email covers the same field without being unique, so these documents do not stand in its
  // way. The error must name email_1, the one that cannot be built.
  const OpenedArchive archive({
      {"users", std::move(duplicates),
       R"([{"v":2,"key":{"_id":1},"name":"_id_"},{"v":2,"key":{"email":-1},"name":"by_email"},)"
       R"({"v":2,"key":{"email":1},"name":"email_1","unique":true}])"},
      {"later", documents(1), std::nullopt},
  });
  Target target;
  std::vector<RestoredCollection> restored;
  const Status status = restore(target.options(archive), restored);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kErrIndexBuild));
  EXPECT_TRUE(status.error().text().starts_with("index could not be built on the restored data: email_1 on users: "))
      << status.error().text();
  EXPECT_EQ(restored,
            (std::vector<RestoredCollection>{{.name = "users", .documents = 2, .state = RestoreState::kPartial}}))
      << "loaded, but without the indexes it is restored for";
  // The loaded documents stay in place when an index fails, unlike a collection left empty by a
  // failure, which is dropped.
  EXPECT_EQ(target.count("users"), 2);
  // later follows users in the manifest and must not be loaded once the index has failed; a
  // collection that was not created counts as 0.
  EXPECT_EQ(target.count("later"), 0);
}

}  // namespace
}  // namespace kelvane::backup
