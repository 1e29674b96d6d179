// Feeds arbitrary bytes to ArchiveReader::open as an archive file read as
// inspect and verify read one: in blocks on four threads, not to be read
// again, and with collection members past a few KiB checked beside the pass,
// so that the pool, the members cut out by their length fields and the walks
// beside the pass meet damage too.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "open_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvane::backup::OpenOptions options;
  options.threads = 4;
  options.readAgain = false;
  options.checkBesideFrom = 8192;
  kelvane::fuzz::openAndCheck({data, size}, std::move(options));
  return 0;
}
