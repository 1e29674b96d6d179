#pragma once

namespace kelvane::mongo {

// The client library sets itself up as it is loaded and keeps performance
// counters in a shared-memory file named after the process, which only its
// clean shutdown removes. Removing the name at once leaves the mapping (and
// the counters) working and nothing behind a run ended by a signal or killed;
// a file left there makes a later process of the same id warn on standard
// error.
void unlinkCountersFile();

}  // namespace kelvane::mongo
