#include "objstore/object_url.h"

#include <gtest/gtest.h>

namespace kelvane::objstore {
namespace {

TEST(ObjectUrlTest, SplitsBucketAndKeyAndTellsPrefixesFromObjects) {
  struct Case {
    const char* text;
    const char* bucket;
    const char* key;
    bool prefix;
  };
  const Case cases[] = {
      {"s3://backups/db/kelvane-backup-x.tar.gz", "backups", "db/kelvane-backup-x.tar.gz", false},
      {"s3://backups/db/", "backups", "db/", true},
      {"s3://backups/", "backups", "", true},
      {"s3://backups", "backups", "", true},
      {"s3://my.bucket-1/a b", "my.bucket-1", "a b", false},
  };
  for (const Case& c : cases) {
    Result<ObjectUrl> url = parseObjectUrl(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->bucket, c.bucket);
    EXPECT_EQ(url->key, c.key);
    EXPECT_EQ(url->isPrefix(), c.prefix) << c.text;
  }
  EXPECT_EQ(ObjectUrl({"b12", "p/"}).child("k").text(), "s3://b12/p/k");
}

TEST(ObjectUrlTest, RefusesBucketNamesS3WouldRefuseAndOverlongKeys) {
  for (const std::string text : {"s3://", "s3:///key", "s3://ab/k", "s3://Upper/k", "s3://a_b_c/k", "s3://-abc/k",
                                 "s3://abc-/k", "s3://a..b/k", "s3://evil.com:80@x/k", "/local/dir"}) {
    EXPECT_FALSE(parseObjectUrl(text)) << text;
  }
  EXPECT_FALSE(parseObjectUrl("s3://bucket/" + std::string(1025, 'k')));
  EXPECT_TRUE(parseObjectUrl("s3://bucket/" + std::string(1024, 'k')));
  EXPECT_TRUE(isObjectUrl("s3://x"));
  EXPECT_FALSE(isObjectUrl("./s3://x"));
}

}  // namespace
}  // namespace kelvane::objstore
