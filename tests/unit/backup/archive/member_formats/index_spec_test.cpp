#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "backup/archive/member_formats/index_spec.h"
#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

std::string canonical(const bson_t* document) {
  const mongo::StringPtr json(bson_as_canonical_extended_json(document, nullptr));
  return json.get();
}

// The one specification of a member holding only `json`.
Result<IndexSpec> indexSpecFrom(const std::string& json) {
  Result<std::vector<IndexSpec>> specs = indexSpecsFrom("[" + json + "]");
  if (!specs) return fail(specs.error());
  if (specs->size() != 1) return fail("not one specification");
  return std::move(specs->front());
}

TEST(IndexSpecFrom, DropsVersionAndNamespaceAndKeepsEverythingElseInOrder) {
  const Result<IndexSpec> index =
      indexSpecFrom(R"({"v": 2, "key": {"b": -1, "a": 1}, "name": "b_-1_a_1", "ns": "db.c", "sparse": true,)"
                    R"( "partialFilterExpression": {"n": {"$gt": {"$numberLong": "5"}}}, "expireAfterSeconds": 3600})");
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(canonical(index->spec.get()),
            R"({ "key" : { "b" : { "$numberInt" : "-1" }, "a" : { "$numberInt" : "1" } }, "name" : "b_-1_a_1",)"
            R"( "sparse" : true, "partialFilterExpression" : { "n" : { "$gt" : { "$numberLong" : "5" } } },)"
            R"( "expireAfterSeconds" : { "$numberInt" : "3600" } })");
  EXPECT_EQ(index->name, "b_-1_a_1");
  EXPECT_FALSE(index->unique);
  EXPECT_TRUE(index->create);
}

TEST(IndexSpecFrom, ReadsNameUniqueAndKeyByTheirTypes) {
  struct Case {
    const char* json;
    std::string name;
    bool unique;
    bool create;
  };
  const Case cases[] = {
      {R"({"key": {"a": 1}, "name": "a_1", "unique": true})", "a_1", true, true},
      {R"({"key": {"a": 1}, "name": "a_1", "unique": 1})", "a_1", false, true},
      {R"({"key": {"a": 1}, "name": "a_1", "unique": "true"})", "a_1", false, true},
      {R"({"key": {"a": 1}, "name": 7})", "", false, true},
      {R"({"name": "first", "key": {"a": 1}, "name": "second"})", "second", false, true},
      {R"({"key": {"_id": 1}, "name": "_id_"})", "_id_", false, false},
      {R"({"key": {"_id": 1}, "name": "_id_", "unique": true, "collation": {"locale": "fr"}})", "_id_", true, false},
      {R"({"name": "keyless", "unique": true})", "keyless", true, false},
      {R"({"v": {"$numberInt": "2"}, "key": {"a": {"$numberInt": "1"}}, "name": "canonical"})", "canonical", false,
       true},
  };
  for (const Case& c : cases) {
    const Result<IndexSpec> index = indexSpecFrom(c.json);
    ASSERT_TRUE(index) << c.json << ": " << index.error().text();
    EXPECT_EQ(index->name, c.name) << c.json;
    EXPECT_EQ(index->unique, c.unique) << c.json;
    EXPECT_EQ(index->create, c.create) << c.json;
  }
}

TEST(IndexSpecFrom, RefusesWhatIsNotExtendedJSON) {
  for (const char* json : {R"({"key": )", R"({"key": {"$numberLong": "x"}})", "5"}) {
    EXPECT_FALSE(indexSpecFrom(json)) << json;
  }
}

TEST(IndexSpecsFrom, ReadsTheArrayInItsOrder) {
  const Result<std::vector<IndexSpec>> specs =
      indexSpecsFrom(" \n[{\"key\": {\"a\": 1}, \"name\": \"a_1\"}, {\"name\": \"caf\xE9\"}, {}]\r\n");
  ASSERT_TRUE(specs) << specs.error().text();
  ASSERT_EQ(specs->size(), 3U);
  EXPECT_EQ((*specs)[0].name, "a_1");
  EXPECT_EQ((*specs)[1].name, "caf\xEF\xBF\xBD");
  EXPECT_EQ((*specs)[2].name, "");
  const Result<std::vector<IndexSpec>> none = indexSpecsFrom("[]");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST(IndexSpecsFrom, RefusesWhatIsNotOneArrayOfObjects) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view member;
    std::string_view error;
  } cases[] = {
      {R"({"0": {"key": {"a": 1}}})", "expected a JSON array"},
      {"  ", "expected a JSON array"},
      {R"("[]")", "expected a JSON array"},
      {"[{}]{}", "unexpected text after the array"},
      {"[{}][{}]", ""},
      {"[{}] x", ""},
      {"[{}", ""},
      {"[[1, 2]]", "expected an index specification, found array"},
      {R"([{}, "a_1"])", "expected an index specification, found string"},
      {"[{}, 5]", "expected an index specification, found number"},
      {"[null]", "expected an index specification, found null"},
      {"[]\0[{\"key\": 1}]"sv, ""},
  };
  for (const auto& c : cases) {
    const Result<std::vector<IndexSpec>> specs = indexSpecsFrom(c.member);
    ASSERT_FALSE(specs) << c.member;
    if (!c.error.empty()) {
      EXPECT_EQ(specs.error().text(), c.error) << c.member;
    }
  }
}

}  // namespace
}  // namespace kelvane::backup
