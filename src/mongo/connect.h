#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "mongo/handles.h"
#include "support/error/cancel.h"
#include "support/error/error.h"

namespace kelvane::mongo {

extern const Sentinel kErrUnusableUri;     // "not a usable connection string"
extern const Sentinel kErrAuthentication;  // "authentication failed"

// Whether the client library accepts `uri`, before anything is read from it:
// the refusal, "connect to MongoDB: not a usable connection string: <the
// library's reason>", with any password masked.
Status checkConnectionString(std::string_view uri);

// The longest connect waits for the server to answer its ping, whatever
// timeouts the connection string sets; shorter ones there still apply.
inline constexpr std::chrono::seconds kPingBound{30};

// How long a server may be silent before the caller hears of it.
inline constexpr std::chrono::seconds kSlowAnswer{1};

// What the caller hears while connect waits.
struct ConnectWatch {
  // Ends the wait early, with kErrInterrupted, once it says so.
  StopHook stop;
  // Told once, when the server has not answered within kSlowAnswer, how long
  // connect waits for it in all.
  std::function<void(std::chrono::seconds wait)> onSlow;
};

// A client built from the connection string alone that has answered a ping on
// admin. Destroying it disconnects, ending its server sessions, so holding it
// in the returned handle disconnects on every way out. A login the server
// refuses fails with kErrAuthentication, naming the mechanism and the
// authSource. The first call also initialises the client library for the rest
// of the process.
Result<ClientPtr> connect(std::string_view uri, const ConnectWatch& watch, std::chrono::seconds pingBound = kPingBound);

// The same for a thread-safe pool, for commands that talk to the server on
// several connections at once. A pool's clients always retry server
// selection, whatever serverSelectionTryOnce says, so a client of connect's
// answers first and the pool is built only then: the connection string means
// the same to every command. The pool must outlive every client taken from it.
Result<ClientPoolPtr> connectPool(std::string_view uri, const ConnectWatch& watch,
                                  std::chrono::seconds pingBound = kPingBound);

}  // namespace kelvane::mongo
