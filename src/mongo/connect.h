#pragma once

#include <chrono>
#include <string_view>

#include "mongo/handles.h"
#include "support/error/cancel.h"
#include "support/error/error.h"

namespace kelvane::mongo {

extern const Sentinel kErrUnusableUri;  // "not a usable connection string"

// Whether the client library accepts `uri`, before anything is read from it:
// the refusal, "connect to MongoDB: not a usable connection string: <the
// library's reason>", with any password masked.
Status checkConnectionString(std::string_view uri);

// The longest connect waits for the server to answer its ping, whatever
// timeouts the connection string sets; shorter ones there still apply.
inline constexpr std::chrono::seconds kPingBound{30};

// A client built from the connection string alone that has answered a ping on
// admin. Destroying it disconnects, ending its server sessions, so holding it
// in the returned handle disconnects on every way out. The wait for the ping
// ends early with kErrInterrupted once `stop` says so. The first call also
// initialises the client library for the rest of the process.
Result<ClientPtr> connect(std::string_view uri, const StopHook& stop, std::chrono::seconds pingBound = kPingBound);

// The same for a thread-safe pool, for commands that talk to the server on
// several connections at once: one of its clients has answered the ping. The
// pool must outlive every client taken from it.
Result<ClientPoolPtr> connectPool(std::string_view uri, const StopHook& stop,
                                  std::chrono::seconds pingBound = kPingBound);

}  // namespace kelvane::mongo
