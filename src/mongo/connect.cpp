#include "mongo/connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "mongo/lingering.h"
#include "mongo/redact.h"
#include "support/error/cancel.h"
#include "support/thread/worker_thread.h"

namespace kelvane::mongo {

const Sentinel kErrUnusableUri{"not a usable connection string"};
const Sentinel kErrAuthentication{"authentication failed"};

namespace {

// The program's standard error holds only its own lines; the library's log
// would add some of its own, such as a complaint when a server does not know
// endSessions at disconnect, an outcome that is never reported. The library
// also returns every failure that matters as an error.
void discardLog(mongoc_log_level_t, const char*, const char*, void*) {}

bool silenceLibraryLog() {
  mongoc_log_set_handler(discardLog, nullptr);
  return true;
}

// The library also sets itself up as it is loaded, before main, and may log
// then: it warns when the shared-memory counters it names after the process
// id were left behind by a killed process (an interrupted run, say) that had
// the same id. An entry of the pre-initialisation array runs before any
// library's own set-up; the handler is only a pointer the loader has already
// placed, so setting it that early is safe.
void silenceLibraryLogFirstOfAll(int, char**, char**) { silenceLibraryLog(); }
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const silenceBeforeAnyLibrary)(int, char**,
                                                                         char**) = silenceLibraryLogFirstOfAll;

// The library lives from the first connect to the end of the process; every
// client belongs to a run operation and is gone before static destruction.
void ensureLibrary() {
  [[maybe_unused]] static const bool silenced = silenceLibraryLog();
  static const Runtime runtime;
}

// How often the wait for the ping looks for an interrupt.
constexpr std::chrono::milliseconds kStopPoll{50};

// What the ping runs on, and everything that client depends on: a client of
// its own, or one taken from a pool that comes along with it. Members go in
// reverse order, so the pooled client is given back before the pool goes.
struct Connection {
  ClientPoolPtr pool;
  std::optional<PooledClient> pooled;
  ClientPtr single;

  mongoc_client_t* client() const { return single ? single.get() : pooled->get(); }
  // Disconnects, the pooled client first.
  void release() {
    single.reset();
    pooled.reset();
    pool.reset();
  }
};

// What connect and the thread running its ping share. The C library offers no
// way to cancel a call, so when connect stops waiting the thread becomes the
// connection's owner and releases it whenever the library returns.
struct PingCall {
  explicit PingCall(Connection c) : connection(std::move(c)) {}

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  Status answer;
  Connection connection;
};

// Hands the ping's answer to connect, or, when connect stopped waiting,
// releases the connection itself.
void answerPing(const std::shared_ptr<PingCall>& call, Status answer) {
  std::unique_lock lock(call->mutex);
  call->done = true;
  call->answer = std::move(answer);
  if (call->abandoned) {
    call->connection.release();
    endLingering();
    return;
  }
  lock.unlock();
  call->finished.notify_one();
}

// The library reports a refused login as it reports no answer at all; its
// domain and code tell the two apart.
Status pingOnce(mongoc_client_t* client) {
  Document command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  Document reply;
  bson_destroy(reply.get());  // the library initialises it afresh
  bson_error_t error{};
  if (mongoc_client_command_simple(client, "admin", command.get(), mongoc_client_get_read_prefs(client), reply.get(),
                                   &error)) {
    return {};
  }
  if (error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
    return fail(Error(kErrAuthentication).rewritten(error.message));
  }
  return fail(toError(error));
}

Status runPing(const std::shared_ptr<PingCall>& call) {
  answerPing(call, pingOnce(call->connection.client()));
  return {};
}

// The library's texts may run over several lines; an error is one.
std::string oneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    const bool blank = c == ' ' || (static_cast<unsigned char>(c) < 0x20);
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

Error redacted(std::string_view context, const Error& error, std::string_view uri) {
  return error.rewritten(oneLine(redactUriSecrets(error.text(), uri))).context(context);
}

// The login the connection string asks for, as a refusal names it.
std::string loginSettings(const mongoc_uri_t* uri) {
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
  const char* source = mongoc_uri_get_auth_source(uri);
  return fmt::format("mechanism {}; authSource {}",
                     mechanism != nullptr ? mechanism : "SCRAM-SHA-256 or SCRAM-SHA-1, as the server offers",
                     source != nullptr ? source : "admin");
}

// The library's own, when the connection string sets none.
constexpr std::int32_t kServerSelectionTimeoutMs = 30000;
constexpr std::int32_t kConnectTimeoutMs = 10000;

// How long the ping may wait in all: the bound, or what the connection string
// leaves less: its server selection time-out, which a handshake that hangs
// outlasts by its connect time-out.
std::chrono::seconds longestWait(const mongoc_uri_t* uri, std::chrono::seconds bound) {
  const std::int32_t selection =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerSelectionTimeoutMs);
  const std::int32_t handshake = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  const auto wait = std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(std::max(selection, handshake)));
  return std::min(bound, wait);
}

// Sends the ping and waits at most `bound` for it; the connection comes back
// only when the server answered.
Result<Connection> ping(Connection connection, std::chrono::seconds bound, const mongoc_uri_t* settings,
                        std::string_view uri, const ConnectWatch& watch) {
  if (connection.client() == nullptr) return fail("MongoDB did not answer: the client pool gave no client");
  auto call = std::make_shared<PingCall>(std::move(connection));
  // A ping that throws is answered with the failure, so that connect never
  // waits for an answer that cannot come.
  Result<WorkerThread> worker = WorkerThread::start([call] { return runPing(call); },
                                                    [call](const Error& error) { answerPing(call, fail(error)); });
  if (!worker) return fail(worker.error().context("MongoDB did not answer: cannot start the ping"));

  std::unique_lock lock(call->mutex);
  // In slices, so that a stop request ends the wait as a time-out does.
  const auto stopRequested = [&watch] { return watch.stop && watch.stop(); };
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + bound;
  bool answered = false;
  bool slowTold = !watch.onSlow;
  while (!answered && !stopRequested() && std::chrono::steady_clock::now() < deadline) {
    answered = call->finished.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kStopPoll),
                                         [&] { return call->done; });
    if (!answered && !slowTold && std::chrono::steady_clock::now() - started >= kSlowAnswer) {
      slowTold = true;
      lock.unlock();
      watch.onSlow(longestWait(settings, bound));
      lock.lock();
    }
  }
  if (!answered) {
    // The thread keeps the connection, and the library is left uncleaned at
    // exit until it lets go (see Runtime).
    call->abandoned = true;
    beginLingering();
    lock.unlock();
    worker->detach();
    if (stopRequested()) return fail(kErrInterrupted);
    return fail(fmt::format("MongoDB did not answer: no reply to ping within {}s", bound.count()));
  }
  lock.unlock();
  if (Status ended = worker->join(); !ended) return fail(ended.error().context("MongoDB did not answer"));
  if (!call->answer) {
    call->connection.release();
    const Error& refused = call->answer.error();
    // The server did answer: it said no to the login.
    if (refused.is(kErrAuthentication)) {
      return fail(refused.rewritten(fmt::format("{} ({}): {}", kErrAuthentication.text(), loginSettings(settings),
                                                oneLine(redactUriSecrets(refused.text(), uri)))));
    }
    return fail(redacted("MongoDB did not answer", refused, uri));
  }
  return std::move(call->connection);
}

// The connection string alone makes the settings, for a client and a pool
// alike: both take the library's default error API and the string's appname.
Result<UriPtr> parseUri(std::string_view text) {
  ensureLibrary();
  // The library reads a C string: an embedded NUL would cut the string short
  // and connect somewhere the operator did not write.
  if (text.find('\0') != std::string_view::npos) {
    return fail(Error(kErrUnusableUri).detail("it holds a NUL character").context("connect to MongoDB"));
  }
  bson_error_t error{};
  UriPtr uri(mongoc_uri_new_with_error(std::string(text).c_str(), &error));
  if (!uri) {
    const Error reason = toError(error);
    return fail(Error(kErrUnusableUri).detail(redactUriSecrets(reason.text(), text)).context("connect to MongoDB"));
  }
  return uri;
}

}  // namespace

Status checkConnectionString(std::string_view uri) {
  const Result<UriPtr> parsed = parseUri(uri);
  if (!parsed) return fail(parsed.error());
  return {};
}

Result<ClientPtr> connect(std::string_view uriText, const ConnectWatch& watch, std::chrono::seconds pingBound) {
  const Result<UriPtr> uri = parseUri(uriText);
  if (!uri) return fail(uri.error());
  bson_error_t error{};
  // A single-threaded client gives up after one round of server selection by
  // default, so a primary being elected or a server restarting would fail the
  // run at once; selection retries within its time-out instead, unless the
  // connection string says otherwise. A pool always retries.
  if (!mongoc_uri_has_option(uri->get(), MONGOC_URI_SERVERSELECTIONTRYONCE)) {
    mongoc_uri_set_option_as_bool(uri->get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
  }
  Connection connection;
  connection.single.reset(mongoc_client_new_from_uri_with_error(uri->get(), &error));
  if (!connection.single) return fail(redacted("connect to MongoDB", toError(error), uriText));
  Result<Connection> answered = ping(std::move(connection), pingBound, uri->get(), uriText, watch);
  if (!answered) return fail(answered.error());
  return std::move(answered->single);
}

Result<ClientPoolPtr> connectPool(std::string_view uriText, const ConnectWatch& watch, std::chrono::seconds pingBound) {
  if (Result<ClientPtr> first = connect(uriText, watch, pingBound); !first) return fail(first.error());
  const Result<UriPtr> uri = parseUri(uriText);
  if (!uri) return fail(uri.error());
  bson_error_t error{};
  Connection connection;
  connection.pool.reset(mongoc_client_pool_new_with_error(uri->get(), &error));
  if (!connection.pool) return fail(redacted("connect to MongoDB", toError(error), uriText));
  connection.pooled.emplace(connection.pool.get());
  // The server has just answered, so a second notice would only repeat the first.
  Result<Connection> answered =
      ping(std::move(connection), pingBound, uri->get(), uriText, {.stop = watch.stop, .onSlow = {}});
  if (!answered) return fail(answered.error());
  answered->pooled.reset();
  return std::move(answered->pool);
}

}  // namespace kelvane::mongo
