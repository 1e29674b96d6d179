// Feeds arbitrary bytes to ArchiveReader::open as an archive file.
#include <cstddef>
#include <cstdint>

#include "open_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvane::fuzz::openAndCheck({data, size});
  return 0;
}
