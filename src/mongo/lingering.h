#pragma once

// Counts clients still held by a library call that its caller stopped waiting
// for (the ping that connect bounds). While one lingers the library must not
// be cleaned up under it: the process ends without unloading it (main) and
// the system reclaims the rest.
namespace kelvane::mongo {

void beginLingering();
void endLingering();
bool anyLingering();

}  // namespace kelvane::mongo
