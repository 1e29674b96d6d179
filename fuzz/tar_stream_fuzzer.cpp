// Feeds arbitrary bytes to ArchiveReader::open as the tar stream inside a valid
// gzip file, so that mutations reach the tar reader and the member checks
// instead of dying in the decompressor. The first byte, when odd, splits the
// stream into two gzip members at a point the second byte picks.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "open_harness.h"

namespace {

void appendGzip(std::string& out, const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string member(deflateBound(&stream, size) + 64, '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(member.data());
  stream.avail_out = static_cast<uInt>(member.size());
  deflate(&stream, Z_FINISH);
  member.resize(stream.total_out);
  deflateEnd(&stream);
  out += member;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool split = data[0] & 1;
  const std::size_t at = std::min<std::size_t>(size - 2, std::size_t{data[1]} * 16);
  data += 2;
  size -= 2;
  std::string archive;
  if (split) {
    appendGzip(archive, data, at);
    appendGzip(archive, data + at, size - at);
  } else {
    appendGzip(archive, data, size);
  }
  kelvane::fuzz::openAndCheck({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()});
  return 0;
}
