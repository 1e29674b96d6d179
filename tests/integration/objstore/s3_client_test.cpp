/*
 * Exercises S3Client, MultipartUpload and ObjectReader against a store whose objects are also
 * plain files under a local directory. The fixture gives a test a bucket folder and a client, and
 * its upload() drives a multipart upload from begin to complete. The tests check results from both
 * sides: through the client's calls, and by reading, writing or looking for the files under the
 * store's root. The endpoint and root come from two environment variables, so a store must be
 * running before the suite starts.
 */
#include "objstore/s3_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "objstore/multipart_upload.h"
#include "objstore/object_reader.h"
#include "support/hash/sha256.h"
#include "support/test_support.h"

namespace kelvane::objstore {
namespace {

// The store scripts/test starts: `rclone serve s3` over a directory, each
// bucket a folder there and each object a plain file.
struct TestStore {
  std::string endpoint;
  std::filesystem::path root;
};

TestStore testStore() {
  const char* endpoint = std::getenv("KELVANE_TEST_S3_ENDPOINT");  // NOLINT(concurrency-mt-unsafe)
  const char* root = std::getenv("KELVANE_TEST_S3_ROOT");          // NOLINT(concurrency-mt-unsafe)
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
  // must return one. A missing variable becomes an empty string below, since a std::string must
  // not be built from null; SetUp then stops the test on the empty endpoint.
  EXPECT_TRUE(endpoint != nullptr && root != nullptr)
      << "KELVANE_TEST_S3_ENDPOINT and KELVANE_TEST_S3_ROOT are not set: run the suite through scripts/test";
  return {endpoint == nullptr ? "" : endpoint, root == nullptr ? "" : root};
}

// The secret is a parameter so that a test can sign with a wrong one. The last credentials field
// says where the keys came from, and the text of an access error quotes it.
Settings testSettings(const std::string& endpoint, std::string secret = "kelvane-test-secret") {
  Settings settings;
  settings.credentials = {"kelvane-test", std::move(secret), "", "the test's keys"};
  settings.region = "us-east-1";
  settings.regionSource = "the test";
  settings.endpoint = endpoint;
  settings.endpointSource = "the test";
  return settings;
}

// Repeatable bytes from a linear congruential generator with a fixed seed: the same size gives the
// same bytes, and a shorter pattern is a prefix of a longer one. The unsigned state wraps at 32
// bits by design.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245 + 12345;
    // The low bits of such a generator repeat quickly, the lowest byte after 256 steps. Bits 16 to
    // 23 repeat only after 16777216, more than the largest upload here, so a part or piece put in
    // the wrong place shows as a mismatch.
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// A bucket of the test's own, made as a folder of the store's directory and
// removed after.
class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testStore();
    ASSERT_FALSE(store_.endpoint.empty());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process id keep tests and runs that share a store apart. Hashing
    // avoids the capitals of the test names, which S3 bucket names do not allow, and the remainder
    // leaves at most nine digits after the "t".
    bucket_ = "t" + std::to_string(std::hash<std::string>{}(std::string(info->name()) + std::to_string(::getpid())) %
                                   1000000000);
    std::filesystem::create_directories(store_.root / bucket_);
    client_ = std::make_shared<S3Client>(testSettings(store_.endpoint), ClientOptions{});
  }
  void TearDown() override { std::filesystem::remove_all(store_.root / bucket_); }

  ObjectUrl at(const std::string& key) const { return ObjectUrl{bucket_, key}; }

  // Sends all the bytes in one write and returns the error of the first step that fails. There is
  // no explicit abort on failure: the upload object is simply destroyed on return.
  Status upload(const std::string& key, std::span<const std::uint8_t> bytes, UploadOptions options = {}) {
    Result<std::unique_ptr<MultipartUpload>> upload = MultipartUpload::begin(client_, at(key), options);
    if (!upload) return fail(upload.error());
    if (Status written = (*upload)->write(bytes); !written) return written;
    return (*upload)->complete();
  }

  TestStore store_;
  std::string bucket_;
  std::shared_ptr<S3Client> client_;
};

TEST_F(S3ClientTest, UploadsInPartsAndReadsBackByRanges) {
  // 3 * 5242880 + 12345 = 15740985 bytes: three full parts and a short last one, so four parts for
  // a concurrency of three. S3 takes no part under 5 MiB except the last.
  const std::vector<std::uint8_t> bytes = pattern((5 << 20) * 3 + 12345);
  // The slash, space and plus in the key are characters that URL encoding can easily get wrong.
  const Status uploaded = upload("dir/a b+c.bin", bytes, {.partSize = 5 << 20, .concurrency = 3});
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  // Compared on disk first, so that a fault in the upload is not mistaken for one in the reader.
  EXPECT_EQ(testing::readFile(store_.root / bucket_ / "dir" / "a b+c.bin"), bytes);

  Result<ObjectInfo> info = client_->head(at("dir/a b+c.bin"));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size, bytes.size());
  // The start, one byte in, and 5242887, seven bytes past the first part's end: the last two put
  // the reader's 1 MiB pieces out of step with the uploaded parts.
  for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{(5 << 20) + 7}}) {
    Result<std::unique_ptr<ObjectReader>> reader =
        ObjectReader::open(client_, at("dir/a b+c.bin"), *info, from, {.pieceSize = 1 << 20, .inFlight = 3});
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> read;
    // A piece of 1048576 bytes is no multiple of 100000, so the reads do not line up with the
    // pieces' ends.
    std::vector<std::uint8_t> buffer(100000);
    while (true) {
      Result<std::size_t> got = (*reader)->read(buffer);
      ASSERT_TRUE(got) << got.error().text();
      if (*got == 0) break;
      read.insert(read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    // With both ends given, std::equal also fails on a difference in length; the size check after
    // it shows by how much.
    EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end()))
        << "from " << from;
    EXPECT_EQ(read.size(), bytes.size() - from);
  }
}

// A restore reads several members of one archive in turns on one thread:
// streams that share a budget, however small, must each get to their end,
// whatever the others hold fetched ahead, one dropped part way included.
TEST_F(S3ClientTest, StreamsSharingABudgetReadInTurnsEachToItsEnd) {
  // 3146505 bytes: twelve pieces of 256 KiB and 777 bytes more when read from the start.
  const std::vector<std::uint8_t> bytes = pattern((3 << 20) + 777);
  ASSERT_TRUE(upload("k", bytes));
  Result<ObjectInfo> info = client_->head(at("k"));
  ASSERT_TRUE(info) << info.error().text();
  const ReadOptions small{.pieceSize = 256 << 10, .inFlight = 3};
  // No budget at all, then 300 KiB, which is more than one 256 KiB piece but less than two, then 8
  // MiB, more than the 3 MiB that four streams with three pieces each come to.
  for (const std::size_t budget : {std::size_t{0}, std::size_t{300} << 10, std::size_t{8} << 20}) {
    auto shared = std::make_shared<ReadAheadBudget>(budget);
    struct Stream {
      std::uint64_t from;
      std::unique_ptr<ObjectReader> reader;
      std::vector<std::uint8_t> read{};
      bool ended = false;
    };
    std::vector<Stream> streams;
    for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{(2 << 20) + 3}}) {
      Result<std::unique_ptr<ObjectReader>> reader = ObjectReader::open(client_, at("k"), *info, from, small, shared);
      ASSERT_TRUE(reader) << reader.error().text();
      streams.push_back({from, std::move(*reader)});
    }
    {
      // Destroyed at the end of this block after only 1000 bytes, when it may still have pieces
      // fetched ahead. Its share of the budget has to come back, or the streams below could be
      // left short.
      Result<std::unique_ptr<ObjectReader>> dropped = ObjectReader::open(client_, at("k"), *info, 5, small, shared);
      ASSERT_TRUE(dropped);
      std::vector<std::uint8_t> one(1000);
      ASSERT_TRUE((*dropped)->read(one));
    }
    std::vector<std::uint8_t> buffer(50000);
    // Each pass gives every unfinished stream one read, until a pass leaves none unfinished. With
    // a single thread, a read that waited for budget held by another stream would hang here, as
    // nobody could drain that stream.
    for (bool more = true; more;) {
      more = false;
      for (Stream& stream : streams) {
        if (stream.ended) continue;
        Result<std::size_t> got = stream.reader->read(buffer);
        ASSERT_TRUE(got) << got.error().text();
        // A read of zero bytes marks the end, and the insert that follows then adds nothing.
        stream.ended = *got == 0;
        stream.read.insert(stream.read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
        more = more || !stream.ended;
      }
    }
    for (const Stream& stream : streams) {
      EXPECT_TRUE(std::equal(stream.read.begin(), stream.read.end(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(stream.from), bytes.end()) &&
                  stream.read.size() == bytes.size() - stream.from)
          << "from " << stream.from << " with a budget of " << budget;
    }
  }
}

TEST_F(S3ClientTest, AnExistingObjectIsNeverReplacedAndTheRefusedUploadIsAborted) {
  const std::vector<std::uint8_t> first = pattern(1000);
  ASSERT_TRUE(upload("k", first));
  const Status second = upload("k", pattern(2000));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kErrObjectExists)) << second.error().text();
  EXPECT_EQ(second.error().text(), "object s3://" + bucket_ + "/k already exists");
  // The first 1000 bytes of both patterns are the same, so it is the length that would give a
  // replacement away.
  EXPECT_EQ(testing::readFile(store_.root / bucket_ / "k"), first);
  // The upload helper aborts nothing itself, so an empty list shows that the upload cleaned up
  // after its own refusal.
  Result<std::vector<UploadEntry>> uploads = client_->listUploads(at(""));
  ASSERT_TRUE(uploads) << uploads.error().text();
  EXPECT_TRUE(uploads->empty()) << "the refused upload is aborted";
}

TEST_F(S3ClientTest, ListingsPageThroughEveryObjectAndUpload) {
  // With two entries a page, the five objects, and later the five uploads, take three pages: 2, 2
  // and 1.
  auto client = std::make_shared<S3Client>(testSettings(store_.endpoint), ClientOptions{.listPageSize = 2});
  std::filesystem::create_directories(store_.root / bucket_ / "p");
  std::filesystem::create_directories(store_.root / bucket_ / "q");
  for (const char* key : {"p/a", "p/b", "p/c", "p/d", "p/e", "q/a"}) {
    // Each file holds its own key, three characters, which is the size expected of the first entry
    // below. The object under q/ must stay out of a listing of p/.
    testing::writeFile(store_.root / bucket_ / key, std::string_view(key));
  }
  Result<std::vector<ObjectEntry>> objects = client->listObjects(at("p/"));
  ASSERT_TRUE(objects) << objects.error().text();
  std::vector<std::string> keys;
  for (const ObjectEntry& object : *objects) keys.push_back(object.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"p/a", "p/b", "p/c", "p/d", "p/e"}));
  EXPECT_EQ((*objects)[0].size, 3U);

  // rclone answers a bucket where no upload was ever begun with NoSuchUpload.
  Result<std::vector<UploadEntry>> never = client->listUploads(at("p/"));
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_TRUE(never->empty());

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Result<std::string> id = client->createUpload(at("p/u" + std::to_string(i)));
    ASSERT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  Result<std::vector<UploadEntry>> uploads = client->listUploads(at("p/"));
  ASSERT_TRUE(uploads) << uploads.error().text();
  EXPECT_EQ(uploads->size(), 5U);

  // An upload that has no parts yet is a success with zero bytes and no last part, not an error.
  Result<PartsPage> none = client->listParts(at("p/u0"), ids[0]);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->bytes, 0U);
  EXPECT_FALSE(none->lastPart);
  // Parts of 1000, 2000 and 3000 bytes add up to 6000 over two pages; stopping after the first
  // page would give 3000.
  for (unsigned number = 1; number <= 3; ++number) {
    ASSERT_TRUE(client->uploadPart(at("p/u0"), ids[0], number, pattern(1000 * number)));
  }
  Result<PartsPage> parts = client->listParts(at("p/u0"), ids[0]);
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(parts->bytes, 6000U) << "every page of parts, two a page";
  EXPECT_TRUE(parts->lastPart);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(client->abortUpload(at("p/u" + std::to_string(i)), ids[i]));
  Result<std::vector<UploadEntry>> left = client->listUploads(at("p/"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // Once aborted, the upload's id is unknown to the store, so asking for its parts fails, while
  // listing the uploads under the prefix just finds none.
  Result<PartsPage> aborted = client->listParts(at("p/u0"), ids[0]);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is(kErrNoSuchKey)) << aborted.error().text();

  Result<std::vector<ObjectEntry>> empty = client->listObjects(at("nothing/"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(S3ClientTest, ARangedReadOfAReplacedObjectFailsItsPrecondition) {
  ASSERT_TRUE(upload("k", pattern(100)));
  Result<ObjectInfo> info = client_->head(at("k"));
  ASSERT_TRUE(info);
  ASSERT_TRUE(client_->getRange(at("k"), 10, 20, info->etag));
  testing::writeFile(store_.root / bucket_ / "k", "another object altogether");
  // The new content has 25 bytes, so five bytes from offset 10 still exist. The refusal can
  // therefore only come from the old etag, not from a range beyond the end.
  Result<std::vector<std::uint8_t>> changed = client_->getRange(at("k"), 10, 5, info->etag);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is(kErrPreconditionFailed)) << changed.error().text();
}

TEST_F(S3ClientTest, RefusalsNameTheBucketTheKeyOrTheCredentials) {
  Result<ObjectInfo> noKey = client_->head(at("missing"));
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().is(kErrNoSuchKey)) << noKey.error().text();

  // The same call as above must tell a missing bucket from a missing key.
  Result<ObjectInfo> noBucket = client_->head(ObjectUrl{"no-such-bucket", "k"});
  ASSERT_FALSE(noBucket);
  EXPECT_TRUE(noBucket.error().is(kErrNoSuchBucket)) << noBucket.error().text();
  EXPECT_NE(noBucket.error().text().find("bucket \"no-such-bucket\" does not exist at " + store_.endpoint),
            std::string::npos)
      << noBucket.error().text();

  // The same access key with another secret, so the store knows the key but the signature does not
  // match.
  S3Client wrong(testSettings(store_.endpoint, "not-the-secret"), ClientOptions{});
  Result<std::vector<ObjectEntry>> refused = wrong.listObjects(at(""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrAccessDenied)) << refused.error().text();
  EXPECT_NE(refused.error().text().find("check the credentials from the test's keys"), std::string::npos);
  // The error names where the credentials came from but must not print the secret, since error
  // texts end up in logs and terminals.
  EXPECT_EQ(refused.error().text().find("not-the-secret"), std::string::npos);

  ASSERT_TRUE(upload("gone", pattern(10)));
  EXPECT_TRUE(client_->deleteObject(at("gone")));
  EXPECT_FALSE(std::filesystem::exists(store_.root / bucket_ / "gone"));
}

}  // namespace
}  // namespace kelvane::objstore
