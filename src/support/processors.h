#pragma once

namespace kelvane {

// How many processors this process may run on (its affinity mask, which
// taskset, cgroups' cpusets and container runtimes narrow), at least 1.
unsigned usableProcessors();

}  // namespace kelvane
