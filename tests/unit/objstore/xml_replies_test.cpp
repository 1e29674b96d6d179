/*
 * Feeds literal XML bodies to the parsers for object store replies and checks both what they
 * extract and what they refuse. The error parser gives an optional, so a body that is not an error
 * is an ordinary empty answer, while the listing parsers give a result that can fail. Listings
 * come in pages, and a parsed page carries the marker that the next request needs, or none on the
 * last page. The last test goes the other way and builds a request body.
 */
#include "objstore/xml_replies.h"

#include <gtest/gtest.h>

namespace kelvane::objstore {
namespace {

TEST(XmlRepliesTest, ReadsAnErrorAndNothingFromOtherBodies) {
  const std::optional<ServiceError> error =
      parseServiceError(R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>AuthorizationHeaderMalformed</Code>)"
                        R"(<Message>the region 'us-east-1' is wrong</Message><Region>eu-west-1</Region></Error>)");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "AuthorizationHeaderMalformed");
  EXPECT_EQ(error->message, "the region 'us-east-1' is wrong");
  EXPECT_EQ(error->region, "eu-west-1");
  // No body, another root element and malformed text all give an empty optional.
  EXPECT_FALSE(parseServiceError(""));
  EXPECT_FALSE(parseServiceError("<ListBucketResult/>"));
  EXPECT_FALSE(parseServiceError("not xml <"));
}

TEST(XmlRepliesTest, ReadsListingPagesWithoutKeyCountOrEtags) {
  Result<ObjectPage> page = parseObjectPage(
      R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><IsTruncated>true</IsTruncated>)"
      R"(<Contents><Key>p/a &amp; b</Key><LastModified>2027-01-02T03:04:05.000Z</LastModified><Size>12</Size></Contents>)"
      R"(<Contents><Key>p/c</Key><LastModified>2027-01-02T03:04:06Z</LastModified><ETag>"x-2"</ETag>)"
      R"(<Size>0</Size></Contents><NextContinuationToken>tok/1==</NextContinuationToken></ListBucketResult>)");
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->objects.size(), 2U);
  // The escaped ampersand is decoded, so the key is the real object name and not its XML spelling.
  EXPECT_EQ(page->objects[0].key, "p/a & b");
  EXPECT_EQ(page->objects[0].size, 12U);
  EXPECT_EQ(page->objects[1].etag, "\"x-2\"");
  // Whole seconds since 1970 in UTC; a fraction such as .000 is accepted, and so is its absence in
  // the second object.
  EXPECT_EQ(page->objects[0].lastModified.time_since_epoch().count(), 1798859045);
  EXPECT_EQ(page->nextContinuationToken, "tok/1==");

  // rclone leaves KeyCount out of an empty listing.
  Result<ObjectPage> empty = parseObjectPage("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->objects.empty());
  EXPECT_FALSE(empty->nextContinuationToken);
}

TEST(XmlRepliesTest, RefusesRepliesThatCannotBeTrusted) {
  // Each body fails as a whole, with no partial page. The truncated listing has no continuation
  // token, so the rest could not be asked for and the listing would pass for complete.
  const char* bodies[] = {
      "",
      "<Error><Code>AccessDenied</Code></Error>",
      "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
      "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size>"
      "<LastModified>2027-01-02T03:04:05Z</LastModified></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Key>k</Key><Size>1</Size><LastModified>yesterday</LastModified>"
      "</Contents></ListBucketResult>",
  };
  for (const char* body : bodies) EXPECT_FALSE(parseObjectPage(body)) << body;
  EXPECT_FALSE(
      parseUploadPage("<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></ListMultipartUploadsResult>"));
  // An empty id counts as none: later requests for the upload need it.
  EXPECT_FALSE(parseUploadId("<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>"));
  EXPECT_FALSE(parsePartsPage("<ListPartsResult><IsTruncated>true</IsTruncated></ListPartsResult>"));
  // A number must take up the whole element: 5x is not read as 5.
  EXPECT_FALSE(
      parsePartsPage("<ListPartsResult><Part><Size>5x</Size>"
                     "<LastModified>2027-01-02T03:04:05Z</LastModified></Part></ListPartsResult>"));
}

TEST(XmlRepliesTest, PartsAreSummedAndDatedByTheLatest) {
  Result<PartsPage> page = parsePartsPage(
      "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2</NextPartNumberMarker>"
      "<Part><PartNumber>1</PartNumber><Size>8388608</Size><LastModified>2027-01-02T03:04:09Z</LastModified></Part>"
      "<Part><PartNumber>2</PartNumber><Size>100</Size><LastModified>2027-01-02T03:04:05Z</LastModified></Part>"
      "</ListPartsResult>");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->bytes, 8388708U);
  ASSERT_TRUE(page->lastPart);
  // Seconds within the minute: part 1 ends in :09 and part 2 in :05, so the maximum wins and not
  // the part listed last.
  EXPECT_EQ(page->lastPart->time_since_epoch().count() % 60, 9);
  EXPECT_EQ(page->nextMarker, "2");
  Result<PartsPage> none = parsePartsPage("<ListPartsResult><IsTruncated>false</IsTruncated></ListPartsResult>");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bytes, 0U);
  EXPECT_FALSE(none->lastPart);
  EXPECT_FALSE(none->nextMarker);
}

TEST(XmlRepliesTest, ReadsUploadsAndUploadIdsUnderEitherRootName) {
  Result<UploadPage> page =
      parseUploadPage(R"(<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>p/b</NextKeyMarker>)"
                      R"(<NextUploadIdMarker>u2</NextUploadIdMarker><Upload><Key>p/b</Key><UploadId>u2</UploadId>)"
                      R"(<Initiated>2027-01-02T03:04:05.906Z</Initiated></Upload></ListMultipartUploadsResult>)");
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->uploads.size(), 1U);
  EXPECT_EQ(page->uploads[0].key, "p/b");
  EXPECT_EQ(page->uploads[0].uploadId, "u2");
  // Both markers are needed to go on, since one key can have several uploads in progress.
  EXPECT_EQ(page->nextMarkers, (std::pair<std::string, std::string>{"p/b", "u2"}));

  EXPECT_EQ(parseUploadId("<InitiateMultipartUploadResult><UploadId>a</UploadId></InitiateMultipartUploadResult>"),
            "a");
  EXPECT_EQ(parseUploadId("<InitiateMultipartUpload><UploadId>b</UploadId></InitiateMultipartUpload>"), "b");
}

TEST(XmlRepliesTest, CompletionListsPartsInOrderWithTheirEtagsEscaped) {
  // Part numbers are positions counted from 1, so the caller must pass the etags in part order.
  // The quotation marks belong to the etag and stay; only the ampersand in b&c needs escaping in
  // element text.
  EXPECT_EQ(
      completionBody({"\"a\"", "\"b&c\""}),
      R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Part><PartNumber>1</PartNumber>)"
      R"(<ETag>"a"</ETag></Part><Part><PartNumber>2</PartNumber><ETag>"b&amp;c"</ETag></Part></CompleteMultipartUpload>)");
}

}  // namespace
}  // namespace kelvane::objstore
