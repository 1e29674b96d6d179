#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "objstore/s3_client.h"
#include "support/io/unique_fd.h"
#include "support/thread/worker_thread.h"

namespace kelvane::objstore {
namespace {

// A server on loopback that answers each request, one connection each, with
// the next of the replies it was given, and counts the requests.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0) {
      ADD_FAILURE() << "no socket";
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    Result<WorkerThread> thread = WorkerThread::start([this] { return serve(); });
    EXPECT_TRUE(thread);
    if (thread) thread_ = std::move(*thread);
  }
  ~ScriptedServer() { (void)thread_.join(); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  Status serve() {
    for (const std::string& reply : replies_) {
      const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) return {};
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ++requests_;
      (void)::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    return {};
  }

  std::vector<std::string> replies_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> requests_ = 0;
  WorkerThread thread_;
};

std::string reply(int status, const std::string& reason, const std::string& headers = "",
                  const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

const std::string kSlowDown = reply(
    503, "Slow Down", "", "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>");
const std::string kNoSuchBucket = reply(404, "Not Found", "", "<Error><Code>NoSuchBucket</Code></Error>");
const std::string kFound = reply(200, "OK", "ETag: \"e\"\r\n");
constexpr RetryPolicy kQuickRetries{.attempts = 4,
                                    .firstDelay = std::chrono::milliseconds(1),
                                    .maxDelay = std::chrono::milliseconds(4),
                                    .maxElapsed = std::chrono::seconds(30)};

Settings settingsFor(const std::string& endpoint) {
  Settings settings;
  settings.credentials = {"AKID", "topsecret", "", "the test"};
  settings.region = "us-east-1";
  settings.regionSource = "the test";
  settings.endpoint = endpoint;
  settings.endpointSource = "the test";
  return settings;
}

TEST(S3ClientRetryTest, TransientFailuresAreTriedAgainAndSaidInAWarning) {
  ScriptedServer server({kSlowDown, reply(500, "Internal Server Error"), reply(204, "No Content")});
  std::vector<std::string> warnings;
  S3Client client(
      settingsFor(server.endpoint()),
      {.onWarning = [&](const std::string& warning) { warnings.push_back(warning); }, .retry = kQuickRetries});
  const Status deleted = client.deleteObject({"bucket", "key"});
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(server.requests(), 3);
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_NE(warnings[0].find("delete s3://bucket/key: HTTP 503 SlowDown; trying again in"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("(attempt 3 of 4)"), std::string::npos) << warnings[1];
}

TEST(S3ClientRetryTest, TriesAreBoundedAndTheLastFailureIsTheError) {
  const std::string kBusy = reply(503, "Service Unavailable");
  ScriptedServer server({kBusy, kBusy, kBusy, kBusy, kFound});
  S3Client client(settingsFor(server.endpoint()), {.retry = kQuickRetries});
  Result<ObjectInfo> info = client.head({"bucket", "key"});
  ASSERT_FALSE(info);
  EXPECT_EQ(server.requests(), 4);
  EXPECT_NE(info.error().text().find("read s3://bucket/key: HTTP 503"), std::string::npos) << info.error().text();
  // The fifth reply is taken, so that the server's thread ends.
  EXPECT_TRUE(client.head({"bucket", "key"}));
}

TEST(S3ClientRetryTest, RefusalsAreFinalAndNameWhatToFixWithoutTheSecret) {
  // A HEAD reply has no body: a 404 is told apart by a listing of the bucket.
  struct Case {
    std::vector<std::string> replies;
    bool head;  // or a DELETE, whose replies have a body
    const Sentinel* sentinel;
    std::string says;
  };
  const Case cases[] = {
      {{reply(403, "Forbidden", "", "<Error><Code>InvalidAccessKeyId</Code><Message>unknown</Message></Error>")},
       false,
       &kErrAccessDenied,
       "delete s3://bucket/key: access denied (InvalidAccessKeyId: unknown): check the credentials from the test"},
      {{kNoSuchBucket},
       false,
       &kErrNoSuchBucket,
       "delete s3://bucket/key: bucket \"bucket\" does not exist at http://127.0.0.1"},
      {{reply(404, "Not Found"), kNoSuchBucket},
       true,
       &kErrNoSuchBucket,
       "read s3://bucket/key: bucket \"bucket\" does not exist at http://127.0.0.1"},
      {{reply(404, "Not Found"), reply(200, "OK", "", "<ListBucketResult/>")},
       true,
       &kErrNoSuchKey,
       "read s3://bucket/key: no such object"},
      {{reply(301, "Moved Permanently", "x-amz-bucket-region: eu-west-1\r\n")},
       true,
       nullptr,
       "read s3://bucket/key: the bucket is in region \"eu-west-1\", not \"us-east-1\" (from the test): set "
       "AWS_REGION=eu-west-1"},
      {{reply(400, "Bad Request", "",
              "<Error><Code>AuthorizationHeaderMalformed</Code><Region>ap-south-1</Region></Error>")},
       false,
       nullptr,
       "the bucket is in region \"ap-south-1\""},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.replies);
    S3Client client(settingsFor(server.endpoint()), {.retry = kQuickRetries});
    Status status;
    if (c.head) {
      Result<ObjectInfo> info = client.head({"bucket", "key"});
      if (!info) status = fail(info.error());
    } else {
      status = client.deleteObject({"bucket", "key"});
    }
    ASSERT_FALSE(status) << c.says;
    EXPECT_EQ(server.requests(), static_cast<int>(c.replies.size()));
    EXPECT_NE(status.error().text().find(c.says), std::string::npos) << status.error().text();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(status.error().is(*c.sentinel)) << status.error().text();
    }
    EXPECT_EQ(status.error().text().find("topsecret"), std::string::npos);
  }
}

TEST(S3ClientRetryTest, AnUnreachableServiceFailsAfterItsTries) {
  std::string endpoint;
  {
    ScriptedServer closed({});  // its port, free again once it is gone
    endpoint = closed.endpoint();
  }
  S3Client client(settingsFor(endpoint), {.retry = kQuickRetries});
  Result<ObjectInfo> info = client.head({"bucket", "key"});
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().text().find("read s3://bucket/key (tried 4 times)"), std::string::npos) << info.error().text();
}

}  // namespace
}  // namespace kelvane::objstore
