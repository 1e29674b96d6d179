/*
 * Compares two archives described in memory and checks the reported differences. A Side holds what
 * the archive's members would say; contents() turns it into ArchiveContents by way of the parsers
 * for index and options members, and diffArchives() compares two of these. The table test flattens
 * the result with lines() and checks it together with sameData(). Two further tests look at the
 * structured fields that the lines leave out, such as the entries and values of both sides.
 */
#include "backup/diff.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive/member_formats/collection_options.h"
#include "backup/archive/member_formats/index_spec.h"

namespace kelvane::backup {
namespace {

constexpr const char* kId = R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})";
constexpr const char* kEmail = R"({"v": 2, "key": {"email": 1}, "name": "email_1"})";
// Shares its key and name with kEmail, so a diff between the two comes down to the unique field
// alone.
constexpr const char* kEmailUnique = R"({"v": 2, "key": {"email": 1}, "name": "email_1", "unique": true})";

// One side as its members say it: the collections' entries, the views, and
// the index and options members' texts, parsed as the checking pass parses
// them.
struct Side {
  // Each member has a default, so a case names just the fields that matter to it and the rest
  // compare as equal.
  std::vector<CollectionEntry> collections{};
  std::vector<std::string> views{};
  std::map<std::string, std::string> indexes{};
  std::map<std::string, std::string> options{};
  // Unset when the side records no key; set against a recorded one this counts as a difference,
  // and sameData() is then false.
  std::optional<std::string> key{};
  std::optional<ClusterTime> snapshot{};
};

// Builds the input of diffArchives() without an archive on disk. Collections, views, key and time
// go into the manifest unchanged, while index and options texts are parsed, so a case can use any
// JSON form the parsers take, {"$numberLong": "1"} included.
ArchiveContents contents(const Side& side) {
  ArchiveContents contents;
  contents.manifest.collections = side.collections;
  // Assigned only when there are views; a side without them leaves the manifest's field at its
  // default.
  if (!side.views.empty()) contents.manifest.views = side.views;
  contents.manifest.keyFingerprint = side.key;
  contents.manifest.snapshotTime = side.snapshot;
  for (const auto& [name, member] : side.indexes) {
    Result<std::vector<IndexSpec>> specs = indexSpecsFrom(member);
    EXPECT_TRUE(specs) << member;
    // EXPECT_TRUE records the failure and goes on, so this check keeps a failed result from being
    // dereferenced.
    if (!specs) continue;
    // The specs are local to this pass, so their documents can be moved out. operator[] makes the
    // collection's list at its first index, which means that an empty array leaves no entry in the
    // map.
    for (IndexSpec& spec : *specs) contents.indexes[name].push_back(std::move(spec.spec));
  }
  for (const auto& [name, member] : side.options) {
    Result<mongo::BsonPtr> options = parseOptionsMember(member);
    EXPECT_TRUE(options) << member;
    // Moves the parsed document into contents, which needs it after this loop; a text that didn't
    // parse leaves no entry.
    if (options) contents.options[name] = std::move(*options);
  }
  return contents;
}

// Derives bytes from the count, ten for each document: entry("users", 3) has 30 bytes and the
// digest "aa". Two entries with the same name and count therefore differ in the digest or not at
// all.
CollectionEntry entry(std::string name, std::int64_t documents, std::string sha256 = "aa") {
  return {.name = std::move(name), .documents = documents, .bytes = documents * 10, .sha256 = std::move(sha256)};
}

std::string_view changeWord(Change change) {
  // Without a default label a compiler can warn about an enumerator that has no case. kChanged
  // leaves the switch for the last return, which gives every path a value.
  switch (change) {
    case Change::kAdded:
      return "added";
    case Change::kRemoved:
      return "removed";
    case Change::kChanged:
      break;
  }
  return "changed";
}

// The diff in lines: "users: collection changed" for the contents, then
// each definition's text.
std::vector<std::string> lines(const ArchiveDiff& diff) {
  std::vector<std::string> out;
  for (const ContentChange& content : diff.contents) {
    out.push_back(
        fmt::format("{}: {} {}", content.name, content.view ? "view" : "collection", changeWord(content.change)));
  }
  // Definitions come after all contents, and both keep the order of the diff. An expected list
  // therefore checks that order too: "apps" before "sessions" before "users", whether added,
  // removed or changed.
  for (const DefinitionChange& definition : diff.definitions) out.push_back(definition.text);
  return out;
}

TEST(DiffArchives, SaysWhatChangedAndWhetherTheDataIsTheSame) {
  struct Case {
    const char* name;
    Side a;
    // The comparison runs from a to b: what only b has is added, what only a has is removed.
    Side b;
    std::vector<std::string> lines;
    // Stated apart from the lines because neither follows from the other. Another key gives no
    // line and yet makes this false; another snapshot time gives no line and leaves it true.
    bool sameData;
  };
  // Lists _id first; the case on the order of the indexes sets it against the same two the other
  // way round and expects no difference.
  const std::string twoIndexes = fmt::format("[{}, {}]", kId, kEmail);
  const Case cases[] = {
      {"nothing at all", {}, {}, {}, true},
      {"the same collections, indexes, options and views",
       {.collections = {entry("users", 3)},
        .views = {"active"},
        .indexes = {{"users", twoIndexes}},
        .options = {{"users", R"({"capped": true, "size": 4096})"}, {"active", R"({"viewOn": "users"})"}}},
       {.collections = {entry("users", 3)},
        .views = {"active"},
        .indexes = {{"users", twoIndexes}},
        .options = {{"users", R"({"capped": true, "size": 4096})"}, {"active", R"({"viewOn": "users"})"}}},
       {},
       true},
      // Made at other moments, of the same data.
      {"only the snapshot time",
       {.collections = {entry("users", 3)}, .snapshot = ClusterTime{.t = 100, .i = 1}},
       {.collections = {entry("users", 3)}, .snapshot = ClusterTime{.t = 200, .i = 1}},
       {},
       true},
      {"a collection added, one removed, one with a document more",
       {.collections = {entry("sessions", 2), entry("users", 3)}},
       {.collections = {entry("apps", 1), entry("users", 4, "bb")}},
       {"apps: collection added", "sessions: collection removed", "users: collection changed"},
       false},
      // Same count and size: only the digest tells.
      {"other documents of the same size",
       {.collections = {entry("users", 3, "aa")}},
       {.collections = {entry("users", 3, "bb")}},
       {"users: collection changed"},
       false},
      {"a view added and one removed",
       {.views = {"old"}, .options = {{"old", R"({"viewOn": "users"})"}}},
       {.views = {"new"}, .options = {{"new", R"({"viewOn": "users"})"}}},
       {"new: view added", "old: view removed"},
       false},
      {"a collection made a view",
       {.collections = {entry("active", 0)}},
       {.views = {"active"}, .options = {{"active", R"({"viewOn": "users"})"}}},
       {"active: collection removed", "active: view added"},
       false},
      {"an index added, with its key",
       {.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}]", kId)}}},
       {.collections = {entry("users", 3)}, .indexes = {{"users", twoIndexes}}},
       {R"(index email_1 on users: added, key {"email":1})"},
       false},
      {"an index removed",
       {.collections = {entry("users", 3)}, .indexes = {{"users", twoIndexes}}},
       {.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}]", kId)}}},
       {R"(index email_1 on users: removed, key {"email":1})"},
       false},
      {"an index made unique",
       {.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}]", kEmail)}}},
       {.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}]", kEmailUnique)}}},
       {"index email_1 on users: unique added"},
       false},
      {"an index no longer unique",
       {.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}]", kEmailUnique)}}},
       {.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}]", kEmail)}}},
       {"index email_1 on users: unique removed"},
       false},
      // The order of a key's fields is the index.
      {"an index's key reordered under the same name",
       {.collections = {entry("users", 3)}, .indexes = {{"users", R"([{"key": {"a": 1, "b": 1}, "name": "ab"}])"}}},
       {.collections = {entry("users", 3)}, .indexes = {{"users", R"([{"key": {"b": 1, "a": 1}, "name": "ab"}])"}}},
       {R"(index ab on users: key changed from {"a":1,"b":1} to {"b":1,"a":1})"},
       false},
      {"a TTL changed, then dropped from another index",
       {.collections = {entry("s", 1)},
        .indexes = {{"s",
                     R"([{"key": {"t": 1}, "name": "t_1", "expireAfterSeconds": 3600},
                         {"key": {"u": 1}, "name": "u_1", "expireAfterSeconds": 60}])"}}},
       {.collections = {entry("s", 1)},
        .indexes = {{"s", R"([{"key": {"t": 1}, "name": "t_1", "expireAfterSeconds": 7200},
                             {"key": {"u": 1}, "name": "u_1"}])"}}},
       {"index t_1 on s: expireAfterSeconds changed from 3600 to 7200",
        "index u_1 on s: expireAfterSeconds 60 removed"},
       false},
      // Listed by another server version, or as a long: the same index.
      {"an index's version and number types",
       {.collections = {entry("users", 3)}, .indexes = {{"users", R"([{"v": 1, "key": {"a": 1}, "name": "a_1"}])"}}},
       {.collections = {entry("users", 3)},
        .indexes = {{"users", R"([{"v": 2, "key": {"a": {"$numberLong": "1"}}, "name": "a_1"}])"}}},
       {},
       true},
      {"the order of the indexes",
       {.collections = {entry("users", 3)}, .indexes = {{"users", twoIndexes}}},
       {.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}, {}]", kEmail, kId)}}},
       {},
       true},
      {"options added, changed and removed",
       {.collections = {entry("logs", 1)}, .options = {{"logs", R"({"capped": true, "size": 4096, "max": 10})"}}},
       {.collections = {entry("logs", 1)},
        .options = {{"logs", R"({"capped": true, "size": 8192, "validationLevel": "moderate"})"}}},
       {"collection logs: size changed from 4096 to 8192", "collection logs: max 10 removed",
        R"(collection logs: validationLevel "moderate" added)"},
       false},
      {"options that appear",
       {.collections = {entry("logs", 1)}},
       {.collections = {entry("logs", 1)}, .options = {{"logs", R"({"capped": true, "size": 4096})"}}},
       {"collection logs: capped added", "collection logs: size 4096 added"},
       false},
      // A value too long to read in a line is named; the document has it.
      {"a long validator",
       {.collections = {entry("users", 1)},
        .options = {{"users", R"({"validator": {"$jsonSchema": {"required": ["email", "name", "created_at"]}}})"}}},
       {.collections = {entry("users", 1)},
        .options = {{"users", R"({"validator": {"$jsonSchema": {"required": ["email", "name", "updated_at"]}}})"}}},
       {"collection users: validator changed"},
       false},
      {"a view's pipeline",
       {.views = {"active"}, .options = {{"active", R"({"viewOn": "users", "pipeline": [{"$match": {"a": 1}}]})"}}},
       {.views = {"active"}, .options = {{"active", R"({"viewOn": "users", "pipeline": [{"$match": {"a": 2}}]})"}}},
       {R"(view active: pipeline changed from [{"$match":{"a":1}}] to [{"$match":{"a":2}}])"},
       false},
      // The restore would need another key.
      {"the key", {.key = "aa"}, {.key = "bb"}, {}, false},
      {"a key recorded on one side only", {}, {.key = "bb"}, {}, false},
  };
  for (const Case& c : cases) {
    // Puts the case's name on each failure below, those recorded inside contents() included.
    SCOPED_TRACE(c.name);
    // Indexes are matched by name and then compared field by field. In the TTL case t_1 is on both
    // sides with 3600 and 7200, which reads "changed from 3600 to 7200", while u_1 has 60 on side
    // a only, which reads "60 removed". A key is one value in this: its two orders give one line
    // with both documents in full.
    const ArchiveDiff diff = diffArchives(contents(c.a), contents(c.b));
    // The texts are exact, and how a value shows depends on it: true is left out, as in "capped
    // added", while a number is given, as in "size 4096 added", and a string keeps its JSON
    // quotes.
    EXPECT_EQ(lines(diff), c.lines);
    EXPECT_EQ(diff.sameData(), c.sameData);
  }
}

// Uses one diff with a removed collection, a changed one and a changed index, so that each kind of
// record can be checked for what it carries of a and of b.
TEST(DiffArchives, CarriesBothSidesOfEachChange) {
  const ArchiveDiff diff = diffArchives(contents({.collections = {entry("gone", 2), entry("users", 3, "aa")},
                                                  .indexes = {{"users", fmt::format("[{}]", kEmail)}},
                                                  .key = "k",
                                                  .snapshot = ClusterTime{.t = 1, .i = 2}}),
                                        contents({.collections = {entry("users", 4, "bb")},
                                                  .indexes = {{"users", fmt::format("[{}]", kEmailUnique)}},
                                                  .key = "k"}));
  // Stops the test on a wrong count, since the lines below index into the vector; the check on
  // definitions does the same for front().
  ASSERT_EQ(diff.contents.size(), 2U);
  // A removed collection keeps its whole entry from side a, here 2 documents, 20 bytes and the
  // digest "aa", and has nothing for b.
  EXPECT_EQ(diff.contents[0].a, entry("gone", 2));
  EXPECT_EQ(diff.contents[0].b, std::nullopt);
  EXPECT_EQ(diff.contents[1].a, entry("users", 3, "aa"));
  // A changed collection carries both entries, so a caller can tell 3 documents from 4 without
  // going back to the manifests.
  EXPECT_EQ(diff.contents[1].b, entry("users", 4, "bb"));
  ASSERT_EQ(diff.definitions.size(), 1U);
  const DefinitionChange& unique = diff.definitions.front();
  EXPECT_EQ(unique.collection, "users");
  EXPECT_EQ(unique.index, "email_1");
  // Names the one field of the index that differs; key and name are equal on both sides and give
  // no record.
  EXPECT_EQ(unique.field, "unique");
  EXPECT_EQ(unique.change, Change::kAdded);
  EXPECT_EQ(unique.a, std::nullopt);
  // Values are carried as JSON text, so the boolean arrives as the string "true". Side a has no
  // such field, which is nullopt and not "false".
  EXPECT_EQ(unique.b, "true");
  EXPECT_FALSE(diff.keyFingerprintChanged);
  // Only side a has a snapshot time, and a time against none counts as changed. The key is "k" on
  // both sides, so its flag stays false.
  EXPECT_TRUE(diff.snapshotTimeChanged);
}

// Side b has an index on a collection for which side a lists none, so the index is reported once
// as a whole and not field by field.
TEST(DiffArchives, AWholeIndexCarriesItsSpecification) {
  const ArchiveDiff diff = diffArchives(
      contents({.collections = {entry("users", 3)}}),
      contents({.collections = {entry("users", 3)}, .indexes = {{"users", fmt::format("[{}]", kEmailUnique)}}}));
  ASSERT_EQ(diff.definitions.size(), 1U);
  // An empty field name marks a record about the whole index; a change within one names its field,
  // as "unique" does in the test above.
  EXPECT_EQ(diff.definitions.front().field, "");
  // The specification is compact JSON in the order of its fields. The "v" of kEmailUnique is
  // absent, in line with the table case where another version is no difference.
  EXPECT_EQ(diff.definitions.front().b, R"({"key":{"email":1},"name":"email_1","unique":true})");
}

}  // namespace
}  // namespace kelvane::backup
