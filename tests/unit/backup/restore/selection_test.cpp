#include "backup/restore/selection.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/restore/view_definition.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::bsonFromJson;

Manifest archiving(const std::vector<std::string>& collections, const std::vector<std::string>& views = {}) {
  Manifest m;
  m.collections.emplace();
  for (const std::string& name : collections)
    m.collections->push_back({.name = name, .documents = 0, .bytes = 0, .sha256 = ""});
  if (!views.empty()) m.views = views;
  return m;
}

// "archived>target" for each name taken, in the archive's order.
std::vector<std::string> taken(const Selection& selection) {
  std::vector<std::string> names;
  for (const SelectedName& name : selection.names()) {
    names.push_back(name.archived == name.target ? name.archived : name.archived + ">" + name.target);
  }
  return names;
}

TEST(Selection, TakesWhatTheRulesSelectUnderTheirNames) {
  const Manifest manifest = archiving({"apps", "audit_log", "audit_old", "users", "[x]"}, {"active_users"});
  struct Case {
    SelectionRules rules;
    std::vector<std::string> taken;
    bool whole;
  };
  const std::vector<Case> cases = {
      {{}, {"apps", "audit_log", "audit_old", "users", "[x]", "active_users"}, true},
      {{.include = {"apps"}}, {"apps"}, false},
      {{.include = {"audit_*"}}, {"audit_log", "audit_old"}, false},
      {{.include = {"audit_?og"}}, {"audit_log"}, false},
      {{.include = {"[au]*"}, .exclude = {"audit_old", "active_users"}}, {"apps", "audit_log", "users"}, false},
      {{.exclude = {"*_*"}}, {"apps", "users", "[x]"}, false},
      // A glob matches the whole name, never a part of it.
      {{.include = {"pps"}, .exclude = {}}, {}, false},
      {{.include = {"users", "active_users"}, .renames = {{"users", "users_old"}}},
       {"users>users_old", "active_users"},
       false},
  };
  for (const Case& c : cases) {
    const Result<Selection> selection = Selection::of(manifest, c.rules);
    if (c.taken.empty()) {
      EXPECT_FALSE(selection);
      continue;
    }
    ASSERT_TRUE(selection) << selection.error().text();
    EXPECT_EQ(taken(*selection), c.taken);
    EXPECT_EQ(selection->whole(), c.whole);
  }
}

TEST(Selection, RefusesRulesThatDoNotFitTheArchive) {
  const Manifest manifest = archiving({"apps", "users"});
  struct Case {
    SelectionRules rules;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.include = {"app"}},
       R"(--include "app" matches nothing in the archive, which holds apps, users; did you mean "apps"?)"},
      {{.exclude = {"nothing*"}}, R"(--exclude "nothing*" matches nothing in the archive, which holds apps, users)"},
      {{.exclude = {"*"}}, "--include and --exclude leave nothing of the archive to restore"},
      {{.include = {"apps"}, .renames = {{"users", "u"}}},
       R"(--rename users=u: "users" is not a selected collection or view)"},
      {{.renames = {{"apps", "system.apps"}}},
       R"(--rename apps=system.apps: "system.apps" cannot be a collection's name)"},
      {{.renames = {{"apps", "users"}}}, R"(two restored collections would both be named "users")"},
  };
  for (const Case& c : cases) {
    const Result<Selection> selection = Selection::of(manifest, c.rules);
    ASSERT_FALSE(selection) << c.error;
    EXPECT_TRUE(selection.error().is(kErrSelection));
    EXPECT_EQ(selection.error().text(), "the selection does not fit the archive: " + c.error);
  }
}

TEST(ViewDefinition, FollowsARenamedSourceAndNamesTheStagesThatRead) {
  bson_error_t error;
  mongo::BsonPtr archived(bson_new_from_json(
      reinterpret_cast<const std::uint8_t*>(
          R"({"viewOn": "users", "pipeline": [{"$lookup": {"from": "apps", "as": "a"}}, {"$unionWith": "old"},)"
          R"( {"$unionWith": {"coll": "older"}}, {"$graphLookup": {"from": "users"}}], "collation": {"locale": "fr"}})"),
      -1, &error));
  ASSERT_TRUE(archived) << error.message;
  ViewDefinition definition(archived.get());
  EXPECT_EQ(definition.viewOn(), "users");
  const std::vector<StageSource> sources = definition.stageSources();
  ASSERT_EQ(sources.size(), 4U);
  EXPECT_EQ(sources[0].stage + " " + sources[0].collection, "$lookup apps");
  EXPECT_EQ(sources[1].stage + " " + sources[1].collection, "$unionWith old");
  EXPECT_EQ(sources[2].stage + " " + sources[2].collection, "$unionWith older");
  EXPECT_EQ(sources[3].stage + " " + sources[3].collection, "$graphLookup users");

  const Manifest manifest = archiving({"users"}, {"v"});
  const Result<Selection> selection = Selection::of(manifest, {.renames = {{"users", "users_old"}}});
  ASSERT_TRUE(selection);
  definition.follow(*selection);
  char* json = bson_as_relaxed_extended_json(definition.options(), nullptr);
  const std::string text(json);
  bson_free(json);
  EXPECT_NE(text.find(R"("viewOn" : "users_old")"), std::string::npos) << text;
  // The pipeline is the operator's code: it stays as archived.
  EXPECT_NE(text.find(R"("$graphLookup" : { "from" : "users" })"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("collation" : { "locale" : "fr" })"), std::string::npos) << text;
}

// The options of a view as MongoDB 7.0 lists it, and as its archive keeps
// them: a dry run tells a target's view that is the archived one.
TEST(ViewDefinition, TellsTheListedViewItRestoresAs) {
  const std::string archived =
      R"({"viewOn": "users", "pipeline": [{"$match": {"active": true}}], "collation": {"locale": "fr", )"
      R"("caseLevel": false, "caseFirst": "off", "strength": 3, "numericOrdering": false, "alternate": )"
      R"("non-ignorable", "maxVariable": "punct", "normalization": false, "backwards": false, "version": "57.1"}})";
  const mongo::BsonPtr definition = bsonFromJson(archived);
  const Manifest manifest = archiving({"users"}, {"v"});
  const Result<Selection> whole = Selection::of(manifest, {});
  const Result<Selection> renamed = Selection::of(manifest, {.renames = {{"users", "users_old"}}});
  ASSERT_TRUE(whole && renamed);
  std::string onRenamed = archived;
  onRenamed.replace(onRenamed.find("\"users\""), 7, "\"users_old\"");
  std::string otherPipeline = archived;
  otherPipeline.replace(otherPipeline.find("true"), 4, "false");
  struct Case {
    const char* what;
    const Selection& selection;
    std::string listed;
    bool same;
  };
  const Case cases[] = {
      {"as archived", *whole, archived, true},
      {"on the renamed source", *renamed, onRenamed, true},
      {"on the archived name, when its source is renamed", *renamed, archived, false},
      {"another pipeline", *whole, otherPipeline, false},
      {"without its collation", *whole, R"({"viewOn": "users", "pipeline": [{"$match": {"active": true}}]})", false},
  };
  for (const Case& c : cases) {
    ViewDefinition view(definition.get());
    view.follow(c.selection);
    EXPECT_EQ(view.definedAs(*bsonFromJson(c.listed)), c.same) << c.what;
  }
}

}  // namespace
}  // namespace kelvane::backup
