#include "support/thread/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace kelvane {
namespace {

// Threads of this program allocate their buffers once and reuse them, so
// they seldom meet in malloc; two arenas keep that rare contention low.
constexpr int kMallocArenas = 2;

}  // namespace

void limitMallocArenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMallocArenas);
  });
}

}  // namespace kelvane
