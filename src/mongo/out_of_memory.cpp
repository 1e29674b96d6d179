#include "mongo/out_of_memory.h"

#include <bson/bson.h>

#include <atomic>
#include <cstdlib>

namespace kelvane::mongo {
namespace {

std::atomic<void (*)()> endRun{nullptr};

// libbson calls these only for a size above zero, so a null pointer is
// always a failure.
void* checked(void* memory) {
  if (memory != nullptr) return memory;
  if (void (*end)() = endRun.load(); end != nullptr) end();
  std::abort();
}

void* allocate(std::size_t bytes) { return checked(std::malloc(bytes)); }
void* allocateZeroed(std::size_t members, std::size_t bytes) { return checked(std::calloc(members, bytes)); }
void* reallocate(void* memory, std::size_t bytes) { return checked(std::realloc(memory, bytes)); }
void release(void* memory) { std::free(memory); }
void* allocateAligned(std::size_t alignment, std::size_t bytes) {
  return checked(std::aligned_alloc(alignment, bytes));
}

}  // namespace

void onClientOutOfMemory(void (*end)()) {
  endRun.store(end);
  static const bson_mem_vtable_t vtable{allocate, allocateZeroed, reallocate, release, allocateAligned, {}};
  bson_mem_set_vtable(&vtable);
}

}  // namespace kelvane::mongo
