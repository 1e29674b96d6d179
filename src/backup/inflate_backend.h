#pragma once

namespace kelvane::backup {

// Which library inflates. ISA-L is several times faster; zlib is there
// wherever ISA-L is not.
enum class InflateBackend { kIsal, kZlib };

// ISA-L when the build has it, zlib otherwise.
InflateBackend defaultInflateBackend();
// Whether this build can inflate with `backend`.
bool hasInflateBackend(InflateBackend backend);

}  // namespace kelvane::backup
