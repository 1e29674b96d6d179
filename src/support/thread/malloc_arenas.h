#pragma once

namespace kelvane {

// The C library gives each new thread a malloc arena of its own, up to eight
// per processor, and each arena reserves 64 MiB of address space however
// little it holds: under a limit on virtual memory (ulimit -v) a run with
// many threads fails where one thread would not. Bounds the arenas to a few
// that every thread shares, unless MALLOC_ARENA_MAX already says how many.
// Best called before the first thread starts; later calls do nothing.
void limitMallocArenas();

}  // namespace kelvane
