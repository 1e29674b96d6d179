/*
 * Checks how entries of a listCollections reply are read for a dump and how their options fare on
 * the way to a restore. One table of replies serves two tests: classifyListing() must give the
 * expected kind and options text, and that text, parsed by parseOptionsMember() and written again
 * by optionsJson(), must come out unchanged. The last tests cover a target that doesn't take an
 * option: optionNamedIn() finds the option in an error message, and optionsMissingFrom() finds
 * those absent from the target's own listing.
 */
#include "backup/dump/collection_listing.h"

#include <gtest/gtest.h>

#include "backup/archive/member_formats/collection_options.h"
#include "backup/restore/collection_create.h"
#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

using Kind = ListedCollection::Kind;

// Returns null after recording a failure, so a caller that goes on to dereference the result has
// to check it first.
mongo::BsonPtr fromJson(std::string_view json) {
  // Filled in by libbson when parsing fails, which is also the only case in which the message
  // below is read.
  bson_error_t error;
  // The length is passed along, so the view needn't end in a null byte.
  mongo::BsonPtr parsed(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                           static_cast<ssize_t>(json.size()), &error));
  EXPECT_TRUE(parsed) << error.message << ": " << json;
  return parsed;
}

// Binary subtype 04 is a UUID. It goes into the replies' info document, and no expected options
// text contains it.
constexpr std::string_view kUuid = R"({ "$binary" : { "base64" : "3q2+7wAAQACAAAAAAAAAAA==", "subType" : "04" } })";

// listCollections entries as MongoDB 7.0 sends them (canonical Extended JSON,
// so that the reply's own number types are kept), and older servers' forms.
struct Recorded {
  std::string what;
  std::string entry;
  Kind kind;
  std::string options;  // what the options member holds; empty for none
};

std::vector<Recorded> recordedReplies() {
  // This part and idIndex are spliced into the rows that have them. Neither shows up in an
  // expected text, so the rows also check that only the options document is written.
  const std::string info = R"("info" : { "readOnly" : false, "uuid" : )" + std::string(kUuid) + " }";
  const std::string idIndex = R"("idIndex" : { "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" })";
  return {
      {"plain", R"({ "name" : "plain", "type" : "collection", "options" : {  }, )" + info + ", " + idIndex + " }",
       Kind::Collection, ""},
      {"capped",
       R"({ "name" : "events", "type" : "collection", "options" : { "capped" : true, "size" : { "$numberLong" : "1048576" }, "max" : { "$numberInt" : "1000" } }, )" +
           info + ", " + idIndex + " }",
       Kind::Collection, R"({ "capped" : true, "size" : 1048576, "max" : 1000 })"},
      {"validator, level and action",
       R"({ "name" : "audit", "type" : "collection", "options" : { "validator" : { "$jsonSchema" : { "bsonType" : "object", "required" : [ "at" ] } }, "validationLevel" : "moderate", "validationAction" : "warn" }, )" +
           info + ", " + idIndex + " }",
       Kind::Collection,
       R"({ "validator" : { "$jsonSchema" : { "bsonType" : "object", "required" : [ "at" ] } }, "validationLevel" : "moderate", "validationAction" : "warn" })"},
      {"default collation",
       R"({ "name" : "names", "type" : "collection", "options" : { "collation" : { "locale" : "fr", "caseLevel" : false, "strength" : { "$numberInt" : "2" }, "version" : "57.1" } }, )" +
           info + ", " + idIndex + " }",
       Kind::Collection,
       R"({ "collation" : { "locale" : "fr", "caseLevel" : false, "strength" : 2, "version" : "57.1" } })"},
      {"clustered index",
       R"({ "name" : "orders", "type" : "collection", "options" : { "clusteredIndex" : { "v" : { "$numberInt" : "2" }, "key" : { "_id" : { "$numberInt" : "1" } }, "name" : "_id_", "unique" : true } }, )" +
           info + " }",
       Kind::Collection,
       R"({ "clusteredIndex" : { "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_", "unique" : true } })"},
      {"change-stream images",
       R"({ "name" : "ledger", "type" : "collection", "options" : { "changeStreamPreAndPostImages" : { "enabled" : true } }, )" +
           info + ", " + idIndex + " }",
       Kind::Collection, R"({ "changeStreamPreAndPostImages" : { "enabled" : true } })"},
      {"time-series, archived through the collection itself",
       R"({ "name" : "weather", "type" : "timeseries", "options" : { "expireAfterSeconds" : { "$numberLong" : "86400" }, "timeseries" : { "timeField" : "at", "metaField" : "station", "granularity" : "hours", "bucketMaxSpanSeconds" : { "$numberInt" : "2592000" } } }, "info" : { "readOnly" : false } })",
       Kind::Collection,
       R"({ "expireAfterSeconds" : 86400, "timeseries" : { "timeField" : "at", "metaField" : "station", "granularity" : "hours", "bucketMaxSpanSeconds" : 2592000 } })"},
      {"view, with a collation and an HTML-sensitive pipeline",
       R"({ "name" : "active_users", "type" : "view", "options" : { "viewOn" : "users", "pipeline" : [ { "$match" : { "note" : "<b>&" } } ], "collation" : { "locale" : "en" } }, "info" : { "readOnly" : true } })",
       Kind::View,
       R"({ "viewOn" : "users", "pipeline" : [ { "$match" : { "note" : "\u003cb\u003e\u0026" } } ], "collation" : { "locale" : "en" } })"},
      {"the views' definitions",
       R"({ "name" : "system.views", "type" : "collection", "options" : {  }, )" + info + ", " + idIndex + " }",
       Kind::ServerOwned, ""},
      {"time-series buckets",
       R"({ "name" : "system.buckets.weather", "type" : "collection", "options" : { "clusteredIndex" : true, "timeseries" : { "timeField" : "at" } }, )" +
           info + " }",
       Kind::ServerOwned, R"({ "clusteredIndex" : true, "timeseries" : { "timeField" : "at" } })"},
      {"a server before types and options", R"({ "name" : "legacy" })", Kind::Collection, ""},
      {"a type of the future", R"({ "name" : "later", "type" : "vector", "options" : {  } })", Kind::Unsupported, ""},
  };
}

// The type alone doesn't settle the kind: system.views and system.buckets.weather are listed as
// collections and still come out as ServerOwned. An entry without a type is a collection, and an
// unknown type is reported as Unsupported, not as an error.
TEST(ClassifyListing, ReadsRecordedListCollectionsReplies) {
  for (const Recorded& r : recordedReplies()) {
    SCOPED_TRACE(r.what);
    const mongo::BsonPtr entry = fromJson(r.entry);
    // Ends the test before a null entry could be dereferenced.
    ASSERT_TRUE(entry);
    const Result<ListedCollection> listed = classifyListing(*entry);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->kind, r.kind);
    // Empty both for an empty options document, as in "plain", and for an entry that has none, as
    // in "legacy".
    EXPECT_EQ(listed->options, r.options);
  }
}

// What the dump writes, the restore reads back into the options `create` is
// given, which written again give the same text.
TEST(ClassifyListing, OptionsSurviveTheirMember) {
  for (const Recorded& r : recordedReplies()) {
    // Without options there is no text to read back.
    if (r.options.empty()) continue;
    SCOPED_TRACE(r.what);
    const Result<mongo::BsonPtr> parsed = parseOptionsMember(r.options);
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The first * opens the Result and the second the owned document. Comparing text and not
    // fields also checks the order of the fields, the spacing, the way numbers are written and the
    // escapes in the view's pipeline.
    EXPECT_EQ(optionsJson(**parsed).value(), r.options);
  }
}

// The name is what an entry can't do without: the "legacy" row has nothing else and is accepted,
// while this one has a type and is refused.
TEST(ClassifyListing, RefusesAnEntryWithoutAName) {
  const mongo::BsonPtr entry = fromJson(R"({ "type" : "collection" })");
  const Result<ListedCollection> listed = classifyListing(*entry);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "list collections: an entry has no name");
}

// The option a target's refusal names, from the texts servers send.
TEST(OptionNamedIn, FindsTheOptionARefusalNames) {
  // The candidates, as given to `create`; the answer is one of them or none. The messages name the
  // option in different ways: in double quotes, behind "create." and at the end of the sentence.
  const std::vector<std::string> options{"validator", "validationLevel", "validationAction", "capped", "size"};
  const struct {
    std::string message;
    std::optional<std::string> option;
  } cases[] = {
      {R"(create: support for field "validator" with value {...} is not implemented yet)", "validator"},
      {"BSON field 'create.validationLevel' is an unknown field.", "validationLevel"},
      {"Invalid collection option: validationAction", "validationAction"},
      {"collection already exists", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(optionNamedIn(c.message, options), c.option) << c.message;
}

// A target that takes an option without a word and lists the collection
// without it has not restored it.
TEST(OptionsMissingFrom, NamesEveryOptionTheTargetDidNotKeep) {
  const mongo::BsonPtr kept = fromJson(
      R"({ "name" : "events", "type" : "collection", "options" : { "capped" : true, "size" : 4096, "max" : 10 } })");
  // Only names are passed, so an option that is listed counts as kept whatever its value.
  EXPECT_EQ(optionsMissingFrom(*kept, {"capped", "size", "max"}), std::vector<std::string>{});
  EXPECT_EQ(optionsMissingFrom(*kept, {"capped", "clusteredIndex", "validator"}),
            (std::vector<std::string>{"clusteredIndex", "validator"}));
  // An entry with no options document at all has kept none of them.
  const mongo::BsonPtr bare = fromJson(R"({ "name" : "events" })");
  EXPECT_EQ(optionsMissingFrom(*bare, {"capped"}), std::vector<std::string>{"capped"});
}

}  // namespace
}  // namespace kelvane::backup
