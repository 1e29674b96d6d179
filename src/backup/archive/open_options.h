#pragma once

#include <cstdint>
#include <functional>

#include "backup/inflate_backend.h"
#include "support/error/cancel.h"

namespace kelvane::backup {

// How a caller follows the opening of an archive and stops it.
struct OpenOptions {
  // Asked between pieces of the archive; a stop ends open with kErrInterrupted.
  StopHook stopRequested;
  // Told how many bytes of the archive file the checking pass has read so far.
  std::function<void(std::uint64_t bytesRead)> onProgress;
  InflateBackend inflate = defaultInflateBackend();
  // Threads that inflate an archive in blocks and hash its large collection
  // members side by side; one reads any archive as a single stream, on the
  // caller's thread but for one hasher.
  unsigned threads = 1;
  // Whether collections will be read again after the check. Without, the
  // pass keeps no digest of the file's pieces, a tenth of its work, and
  // openCollection refuses.
  bool readAgain = true;
  // A collection member at least this large, in a file read in blocks on
  // several threads and not to be read again, is checked on a walk of its
  // own from where it begins, while the pass skips its blocks and reads on:
  // one member's SHA-256 takes one core, and it then overlaps the rest.
  std::uint64_t checkBesideFrom = 32 << 20;
};

}  // namespace kelvane::backup
