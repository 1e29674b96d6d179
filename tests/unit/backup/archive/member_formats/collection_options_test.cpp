#include "backup/archive/member_formats/collection_options.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::backup {
namespace {

TEST(ParseOptionsMember, TakesOneObjectOfCreateOptionsAndNothingElse) {
  const struct {
    std::string member;
    std::string error;  // empty when accepted; "..." for a parser's own text
  } cases[] = {
      {R"({ "capped" : true, "size" : 4096, "max" : 10 })", ""},
      {R"({ "viewOn" : "users", "pipeline" : [ { "$match" : { "a" : 1 } } ], "collation" : { "locale" : "fr" } })", ""},
      {R"({})", ""},
      {R"({ "recordPreImages" : true })", ""},
      {"", ""},
      {R"([ { "capped" : true } ])", "expected a JSON object, found array"},
      {R"("capped")", "expected a JSON object, found string"},
      {std::string("{ \"a\" : \"\0\" }", 12), "..."},
      {"{ \"capped\" : tru", "..."},
      // Keys the server would read as part of the command rather than as an
      // option of the collection.
      {R"({ "$db" : "evil" })", R"("$db" is not an option a collection or a view is created with)"},
      {R"({ "capped" : true, "lsid" : { "id" : 1 } })",
       R"("lsid" is not an option a collection or a view is created with)"},
      {R"({ "writeConcern" : { "w" : 0 } })",
       R"("writeConcern" is not an option a collection or a view is created with)"},
      {R"({ "create" : "other" })", R"("create" is not an option a collection or a view is created with)"},
      {R"({ "$readPreference" : { "mode" : "secondary" } })",
       R"("$readPreference" is not an option a collection or a view is created with)"},
      {R"({ "flags" : 1 })", R"("flags" is not an option a collection or a view is created with)"},
      // Values the server refuses, once the collections before this one are in.
      {R"({ "capped" : 1, "size" : { "$numberLong" : "4096" }, "max" : 1.5 })", ""},
      {R"({ "clusteredIndex" : true, "validator" : { "a" : { "$gt" : 1 } }, "validationLevel" : "strict" })", ""},
      {R"({ "collation" : "en" })", R"("collation" is a string, where create takes a document)"},
      {R"({ "capped" : "yes", "size" : 4096 })", R"("capped" is a string, where create takes a boolean or a number)"},
      {R"({ "capped" : true, "size" : -5 })", R"("size" is -5, where create takes a size of 0 or more)"},
      {R"({ "size" : "4096" })", R"("size" is a string, where create takes a number)"},
      {R"({ "pipeline" : { "$match" : {} } })", R"("pipeline" is a document, where create takes an array)"},
      {R"({ "validator" : null })", R"("validator" is null, where create takes a document)"},
      {R"({ "clusteredIndex" : "yes" })",
       R"("clusteredIndex" is a string, where create takes a boolean or a document)"},
      // Read as the first by one parser and as the last by another.
      {R"({ "capped" : true, "size" : 4096, "capped" : false })", R"("capped" appears more than once)"},
      {R"({ "validator" : { "a" : 1, "b" : 2, "a" : 3 } })", R"("validator.a" appears more than once)"},
      {R"({ "pipeline" : [ { "$match" : { "x" : 1, "x" : 2 } } ] })",
       R"("pipeline.0.$match.x" appears more than once)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const Result<mongo::BsonPtr> parsed = parseOptionsMember(c.member);
    EXPECT_EQ(parsed.has_value(), c.error.empty());
    if (!parsed && c.error != "...") {
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvane::backup
