#include "mongo/counters_file.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kelvane::mongo {

void unlinkCountersFile() {
  // Absent when the library was told not to keep one (MONGOC_DISABLE_SHM).
  (void)shm_unlink(fmt::format("/mongoc-{}", getpid()).c_str());
}

}  // namespace kelvane::mongo
