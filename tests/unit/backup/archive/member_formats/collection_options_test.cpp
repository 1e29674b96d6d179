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
