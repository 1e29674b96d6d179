/*
 * Checks how live documents are compared with those read from an archive. Documents written as
 * JSON are turned into concatenated BSON and read back through a memory source, and match() then
 * tells whether a live document is archived unchanged, changed or absent. The _id finds the
 * archived counterpart and the rest decides between the first two answers. A member that ends too
 * early has to fail while it is read.
 */
#include "backup/restore/archived_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mongo/handles.h"
#include "support/io/memory_source.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::bsonFromJson;
using testing::concatenatedBson;

// Builds the archive for a test; the number of documents is passed along as the count to expect.
ArchivedDocuments archived(const std::vector<std::string>& documents, bool canonical = false) {
  const std::string bytes = concatenatedBson(documents);
  MemorySource member(bytes, 5);  // in pieces that cut documents apart
  Result<ArchivedDocuments> read =
      ArchivedDocuments::read(member, static_cast<std::int64_t>(documents.size()), canonical, {});
  // ASSERT_TRUE works only in functions returning void, so this helper uses EXPECT_TRUE.
  EXPECT_TRUE(read) << read.error().text();
  return std::move(*read);
}

struct MatchCase {
  const char* what;
  const char* live;
  DocumentMatch expected;
};

TEST(ArchivedDocuments, TellsEachLiveDocumentArchivedChangedOrAbsent) {
  // The last document has no _id, so even an identical live document counts as absent.
  const ArchivedDocuments documents = archived({
      R"({"_id": 1, "name": "a"})",
      R"({"_id": "k", "name": "b"})",
      R"({"_id": {"x": 1, "y": 2}, "name": "c"})",
      R"({"name": "no id"})",
  });
  const MatchCase cases[] = {
      {"as archived", R"({"_id": 1, "name": "a"})", DocumentMatch::kArchived},
      {"a string _id", R"({"_id": "k", "name": "b"})", DocumentMatch::kArchived},
      {"a field changed", R"({"_id": 1, "name": "z"})", DocumentMatch::kChanged},
      {"fields in another order are other bytes", R"({"name": "a", "_id": 1})", DocumentMatch::kChanged},
      {"an _id the archive lacks", R"({"_id": 2, "name": "a"})", DocumentMatch::kAbsent},
      {"a long is not the int archived", R"({"_id": {"$numberLong": "1"}, "name": "a"})", DocumentMatch::kAbsent},
      {"a document _id keeps its field order", R"({"_id": {"y": 2, "x": 1}, "name": "c"})", DocumentMatch::kAbsent},
      {"no _id at all", R"({"name": "no id"})", DocumentMatch::kAbsent},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(documents.match(*bsonFromJson(c.live)), c.expected) << c.what;
  }
}

TEST(ArchivedDocuments, ComparedCanonicallyFieldOrderIsNoChange) {
  // With canonical set to true, the order of fields no longer counts, but a changed value still
  // does.
  const ArchivedDocuments documents = archived({R"({"_id": 1, "t": 5, "m": "a"})"}, true);
  EXPECT_EQ(documents.match(*bsonFromJson(R"({"m": "a", "_id": 1, "t": 5})")), DocumentMatch::kArchived);
  EXPECT_EQ(documents.match(*bsonFromJson(R"({"_id": 1, "t": 6, "m": "a"})")), DocumentMatch::kChanged);
}

TEST(ArchivedDocuments, ACutMemberIsAnError) {
  const std::string bytes = concatenatedBson({R"({"_id": 1})", R"({"_id": 2})"});
  // Dropping 3 bytes cuts into the second document, while the count passed below still asks for
  // two.
  MemorySource member(std::string_view(bytes).substr(0, bytes.size() - 3));
  const Result<ArchivedDocuments> read = ArchivedDocuments::read(member, 2, false, {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "truncated BSON");
}

}  // namespace
}  // namespace kelvane::backup
