#pragma once

namespace kelvane::mongo {

// libbson and libmongoc abort the process when an allocation fails, which
// leaves a run's files behind and says only "Failure to allocate memory".
// Routes their allocations through ones that call `end` instead; `end` must
// not return (the process aborts if it does). Call before the first client
// exists, once.
void onClientOutOfMemory(void (*end)());

}  // namespace kelvane::mongo
