#include "mongo/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_database.h"

namespace kelvane::mongo {
namespace {

std::string testUri() {
  const char* uri = std::getenv("KELVANE_TEST_URI");
  EXPECT_TRUE(uri != nullptr && *uri != '\0') << "KELVANE_TEST_URI is not set";
  return uri ? uri : "";
}

// "mongodb://127.0.0.1:PORT/" with user information put in front of the host.
std::string withCredentials(const std::string& uri, const std::string& userinfo) {
  std::string out = uri;
  out.insert(out.find("://") + 3, userinfo + "@");
  return out;
}

// A port that completes the TCP handshake and then never says a word: the
// server that hangs, which the connection string's timeouts would wait for.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { (void)close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A client of its own, or a pool: both connect alike.
enum class Way { kClient, kPool };

// Pings again through what connect returned, so that a success is a handle
// that works; a failure is connect's own.
Status connectAndPing(Way way, const std::string& uri, std::chrono::seconds bound = kPingBound,
                      const ConnectWatch& watch = {}) {
  Document command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_error_t error;
  if (way == Way::kClient) {
    const Result<ClientPtr> client = connect(uri, watch, bound);
    if (!client) return fail(client.error());
    if (!mongoc_client_command_simple(client->get(), "admin", command.get(), nullptr, nullptr, &error)) {
      return fail(Error(error.message).context("second ping"));
    }
    return {};
  }
  const Result<ClientPoolPtr> pool = connectPool(uri, watch, bound);
  if (!pool) return fail(pool.error());
  const PooledClient client(pool->get());
  if (!mongoc_client_command_simple(client.get(), "admin", command.get(), nullptr, nullptr, &error)) {
    return fail(Error(error.message).context("second ping"));
  }
  return {};
}

class Connect : public ::testing::TestWithParam<Way> {};

std::string wayName(const ::testing::TestParamInfo<Way>& way) { return way.param == Way::kClient ? "Client" : "Pool"; }

INSTANTIATE_TEST_SUITE_P(ClientAndPool, Connect, ::testing::Values(Way::kClient, Way::kPool), wayName);

TEST_P(Connect, ReturnsAClientThatAnswers) {
  const Status connected = connectAndPing(GetParam(), testUri());
  EXPECT_TRUE(connected) << connected.error().text();
}

TEST_P(Connect, UnusableStringFailsWithoutShowingThePassword) {
  for (const char* uri :
       {"mongodb://u:s3:cret@127.0.0.1/", "mongo://u:s3cret@127.0.0.1/", "mongodb://u:s3cret@127.0.0.1:notaport/"}) {
    const Status connected = connectAndPing(GetParam(), uri);
    ASSERT_FALSE(connected) << uri;
    EXPECT_TRUE(connected.error().text().starts_with("connect to MongoDB: ")) << connected.error().text();
    EXPECT_EQ(connected.error().text().find("s3"), std::string::npos) << connected.error().text();
  }
}

// The server answered, so the failure is the login's, named with what the
// connection string asked for, on one line.
TEST_P(Connect, RefusedLoginSaysSoWithoutShowingThePassword) {
  const struct {
    std::string options;
    std::string asked;
  } cases[]{
      {"", "mechanism SCRAM-SHA-256 or SCRAM-SHA-1, as the server offers; authSource admin"},
      {"?authMechanism=SCRAM-SHA-256&authSource=other", "mechanism SCRAM-SHA-256; authSource other"},
  };
  for (const auto& c : cases) {
    const std::string uri = withCredentials(testUri(), "intruder:hunter2hunter2") + c.options;
    const Status connected = connectAndPing(GetParam(), uri);
    ASSERT_FALSE(connected) << uri;
    const std::string& text = connected.error().text();
    EXPECT_TRUE(connected.error().is(kErrAuthentication)) << text;
    EXPECT_TRUE(text.starts_with("authentication failed (" + c.asked + "): ")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

// A pool retries server selection whatever the string says; the connect
// before it does not, so the string means the same to every command.
TEST_P(Connect, ServerSelectionTryOnceGivesUpAtTheFirstRound) {
  int port = 0;
  {
    const SilentListener closedAgain;
    port = closedAgain.port();
  }
  const auto uri =
      "mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTryOnce=true&serverSelectionTimeoutMS=20000";
  const Status connected = connectAndPing(GetParam(), uri);
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().text().find("serverSelectionTryOnce"), std::string::npos) << connected.error().text();
}

// Told once, with the wait the string leaves: the longer of its two
// time-outs, rounded up.
TEST_P(Connect, SaysOnceThatTheServerIsSlowAndHowLongItWaits) {
  const SilentListener silent;
  const auto uri =
      "mongodb://127.0.0.1:" + std::to_string(silent.port()) + "/?serverSelectionTimeoutMS=1500&connectTimeoutMS=2500";
  std::vector<std::chrono::seconds> told;
  const Status connected =
      connectAndPing(GetParam(), uri, kPingBound,
                     {.stop = {}, .onSlow = [&told](std::chrono::seconds wait) { told.push_back(wait); }});
  ASSERT_FALSE(connected);
  EXPECT_EQ(told, std::vector<std::chrono::seconds>{std::chrono::seconds(3)});
}

TEST_P(Connect, ClosedPortFailsWithinTheStringsTimeout) {
  int port = 0;
  {
    const SilentListener closedAgain;  // a free port, closed when it goes
    port = closedAgain.port();
  }
  const auto uri = "mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=500";
  const auto started = std::chrono::steady_clock::now();
  const Status connected = connectAndPing(GetParam(), uri);
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().text().starts_with("MongoDB did not answer: ")) << connected.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The bound holds against a connection string that would wait a minute.
TEST_P(Connect, PingBoundCutsAHangingServerShort) {
  const SilentListener silent;
  const auto uri = "mongodb://127.0.0.1:" + std::to_string(silent.port()) +
                   "/?connectTimeoutMS=60000&socketTimeoutMS=60000&serverSelectionTimeoutMS=60000";
  const auto started = std::chrono::steady_clock::now();
  const Status connected = connectAndPing(GetParam(), uri, std::chrono::seconds(1));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "MongoDB did not answer: no reply to ping within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kelvane::mongo
