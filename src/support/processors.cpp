#include "support/processors.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace kelvane {

unsigned usableProcessors() {
  // The mask is as wide as the kernel's, which may exceed cpu_set_t's 1024
  // processors: grow it until the kernel takes it.
  for (int width = CPU_SETSIZE; width <= 1 << 20; width *= 2) {
    cpu_set_t* set = CPU_ALLOC(width);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(width);
    CPU_ZERO_S(size, set);
    const bool read = sched_getaffinity(0, size, set) == 0;
    const int cause = errno;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (cause != EINVAL) break;
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

}  // namespace kelvane
