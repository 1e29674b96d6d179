#pragma once

#include <chrono>

#include "cmd/command.h"
#include "mongo/handles.h"
#include "support/error.h"

namespace kelvane::cmd {

// The longest connect waits for the server to answer its ping, whatever
// timeouts the connection string sets; shorter ones there still apply.
inline constexpr std::chrono::seconds kPingBound{30};

// A client built from the connection string alone that has answered a ping on
// admin. Destroying it disconnects, ending its server sessions, so holding it
// in the returned handle disconnects on every way out. The first call also
// initialises the client library for the rest of the process.
Result<mongo::ClientPtr> connect(const GlobalOptions& opts);

// connect with another bound on the ping, so that tests need not wait 30 s.
Result<mongo::ClientPtr> connectWithin(const GlobalOptions& opts, std::chrono::seconds pingBound);

// The same for a thread-safe pool, for commands that talk to the server on
// several connections at once: one of its clients has answered the ping. The
// pool must outlive every client taken from it.
Result<mongo::ClientPoolPtr> connectPool(const GlobalOptions& opts);
Result<mongo::ClientPoolPtr> connectPoolWithin(const GlobalOptions& opts, std::chrono::seconds pingBound);

}  // namespace kelvane::cmd
