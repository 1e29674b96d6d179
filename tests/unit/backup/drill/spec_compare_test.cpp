/*
 * Checks the comparison of what an archive says about a collection with what a server lists after
 * a restore. Both sides are written as JSON and parsed, then optionDifferences() and
 * indexDifferences() return one sentence for each difference, and an empty list means that
 * everything came back. Options are checked in one direction, from the archive to the listing;
 * indexes in both, so an extra one is reported as well.
 */
#include "backup/drill/spec_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/archive/member_formats/index_spec.h"
#include "mongo/handles.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::bsonFromJson;

TEST(OptionDifferences, EachArchivedOptionMustComeBackWithItsValue) {
  struct Case {
    const char* name;
    std::string archived;
    std::string listed;
    // Exact sentences, which begin with the collection's name "c"; empty when nothing differs.
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"same", R"({"capped": true, "size": 4096})", R"({"capped": true, "size": 4096})", {}},
      // A size dumped as a long is the same size as the server's int.
      {"number types", R"({"size": {"$numberLong": "4096"}})", R"({"size": 4096})", {}},
      // The server's own defaults inside an option are no difference.
      {"server defaults",
       R"({"timeseries": {"timeField": "t"}})",
       R"({"timeseries": {"timeField": "t", "granularity": "seconds", "bucketMaxSpanSeconds": 3600}})",
       {}},
      {"dropped",
       R"({"capped": true, "validator": {"a": {"$exists": true}}})",
       R"({"capped": true})",
       {"c came back without its option validator"}},
      {"changed",
       R"({"size": 4096})",
       R"({"size": 8192})",
       {"c came back with option size = 8192, the archive has 4096"}},
      {"nested value changed",
       R"({"timeseries": {"timeField": "t"}})",
       R"({"timeseries": {"timeField": "u"}})",
       {R"(c came back with option timeseries = {"timeField":"u"}, the archive has {"timeField":"t"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The archived side comes first, and swapping the two would change the result: the granularity
    // that only the listing has passes here, but would be reported as lost the other way round.
    EXPECT_EQ(optionDifferences("c", *bsonFromJson(c.archived), *bsonFromJson(c.listed)), c.differences);
  }
}

TEST(IndexDifferences, EachArchivedIndexMustComeBackWhole) {
  // Each case lists this index, as a server does. In the "extra" case the archive has none at all,
  // and still only n_1 is reported.
  const std::string id = R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})";
  struct Case {
    const char* name;
    std::string archived;  // the index member
    // One document for each index, while the archived side is a single array in one text.
    std::vector<std::string> listed;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"same, version, namespace and build flag aside",
       "[" + id + R"(, {"v": 1, "key": {"a": 1, "b": -1}, "name": "ab", "unique": true, "ns": "d.c",)" +
           R"( "background": true}])",
       {id, R"({"v": 2, "key": {"a": 1, "b": -1}, "name": "ab", "unique": true})"},
       {}},
      // The key's fields in another order make another index.
      {"key order",
       "[" + id + R"(, {"v": 2, "key": {"a": 1, "b": -1}, "name": "ab"}])",
       {id, R"({"v": 2, "key": {"b": -1, "a": 1}, "name": "ab"})"},
       {R"(index ab of c came back with key = {"b":-1,"a":1}, the archive has {"a":1,"b":-1})"}},
      {"option dropped",
       "[" + id + R"(, {"v": 2, "key": {"n": 1}, "name": "n_1", "sparse": true}])",
       {id, R"({"v": 2, "key": {"n": 1}, "name": "n_1"})"},
       {"index n_1 of c came back without its sparse"}},
      {"missing", "[" + id + R"(, {"v": 2, "key": {"n": 1}, "name": "n_1"}])", {id}, {"index n_1 of c is missing"}},
      // The _id index is every collection's, archived or not.
      {"extra", "[]", {id, R"({"v": 2, "key": {"n": 1}, "name": "n_1"})"}, {"index n_1 of c is not in the archive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<IndexSpec>> archived = indexSpecsFrom(c.archived);
    // Ends the whole test when a member doesn't parse, since *archived is dereferenced below; the
    // remaining cases then don't run.
    ASSERT_TRUE(archived) << archived.error().text();
    // Owns the parsed documents while they are compared.
    std::vector<mongo::BsonPtr> listed;
    for (const std::string& json : c.listed) listed.push_back(bsonFromJson(json));
    EXPECT_EQ(indexDifferences("c", *archived, listed), c.differences);
  }
}

}  // namespace
}  // namespace kelvane::backup
