/*
 * Checks percent-encoding on its own and inside a query string, where both halves of each pair are
 * encoded before the pairs are ordered and joined with &.
 */
#include "objstore/uri_encoding.h"

#include <gtest/gtest.h>

namespace kelvane::objstore {
namespace {

TEST(UriEncodingTest, KeepsOnlyUnreservedCharactersAndSlashesWhenAsked) {
  struct Case {
    std::string text;
    // Affects / alone: true leaves dir/sub/key whole, false gives dir%2Fsub%2Fkey.
    bool keepSlash;
    std::string encoded;
  };
  const Case cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b+c", true, "a%20b%2Bc"},
      {"dir/sub/key", true, "dir/sub/key"},
      {"dir/sub/key", false, "dir%2Fsub%2Fkey"},
      {"=&?#%", false, "%3D%26%3F%23%25"},
      {"\xc3\xa9\x01\xff", true, "%C3%A9%01%FF"},
      {"", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(uriEncode(c.text, c.keepSlash), c.encoded) << c.text;
}

TEST(UriEncodingTest, CanonicalQuerySortsEncodedNamesAndGivesEmptyValuesAnEqualsSign) {
  // Slashes in a value are escaped, so x/y becomes x%2Fy, and the pairs come out by name whatever
  // order they went in: p sorts before u.
  EXPECT_EQ(canonicalQuery({{"uploadId", "x/y"}, {"partNumber", "10"}}), "partNumber=10&uploadId=x%2Fy");
  EXPECT_EQ(canonicalQuery({{"uploads", ""}, {"prefix", "a b/"}}), "prefix=a%20b%2F&uploads=");
  // Sorted by the encoded bytes: upper case before lower case, "%" before letters.
  EXPECT_EQ(canonicalQuery({{"b", "1"}, {"B", "2"}, {"a b", "3"}}), "B=2&a%20b=3&b=1");
  EXPECT_EQ(canonicalQuery({{"list-type", "2"}, {"continuation-token", "1/+=="}, {"prefix", ""}}),
            "continuation-token=1%2F%2B%3D%3D&list-type=2&prefix=");
  EXPECT_EQ(canonicalQuery({}), "");
}

}  // namespace
}  // namespace kelvane::objstore
