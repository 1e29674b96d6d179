/*
 * Builds tar blocks and gzip streams in memory, and inflates such streams again. tarHeader makes
 * the 512-byte block that the entry builders put before data padded by tarPadded, and tarPaxEntry
 * puts an extended header before an ordinary entry. A caller joins the strings, adds the end
 * blocks and compresses the whole with gzip.
 */
#include "support/tar_fixture.h"

#include <zlib.h>

#include <cstdio>

namespace kelvane::testing {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string gzip(std::string_view data, gz_header* header) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (header != nullptr) deflateSetHeader(&stream, header);
  // deflateBound leaves out the optional header fields.
  std::string out(deflateBound(&stream, data.size()) + 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call can finish, since all the input is given and the room covers the bound; total_out
  // then cuts off the spare bytes.
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::optional<std::string> gunzip(std::span<const std::uint8_t> gz) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(gz.data());
  stream.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int code = Z_OK;
  char buffer[65536];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    // A member has ended with input left, so the state is reset for the next gzip header and the
    // data is joined. On input cut short, inflate gives Z_BUF_ERROR and the loop ends.
    if (code == Z_STREAM_END && stream.avail_in > 0 && inflateReset(&stream) == Z_OK) continue;
    if (code != Z_OK) break;
  }
  const bool complete = code == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

std::string tarHeader(std::string_view name, std::size_t size, char type, std::string_view link) {
  std::string block(512, '\0');
  const auto put = [&block](std::size_t offset, std::string_view text) { block.replace(offset, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char number[13];
  (void)std::snprintf(number, sizeof number, "%011zo", size);
  put(124, number);
  put(136, "14760503562");
  block[156] = type;
  put(157, link);
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  // The checksum is summed with its own field read as eight spaces; six octal digits and a NUL
  // then replace seven of them.
  put(148, "        ");
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  (void)std::snprintf(number, sizeof number, "%06o", sum);
  put(148, std::string_view(number, 7));
  return block;
}

std::string tarPadded(std::string_view data) {
  std::string out(data);
  // For 1000 bytes, 1000 % 512 is 488 and 24 zeros follow; for 1024 the outer remainder turns 512
  // into 0.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string tarEntry(std::string_view name, std::string_view data) {
  return tarHeader(name, data.size()) + tarPadded(data);
}

std::string tarPaxEntry(std::string_view path, std::string_view data) {
  const std::string body = " path=" + std::string(path) + "\n";
  // The record's length counts its own digits, which can add one: a body of 98 bytes gives 98 + 2
  // = 100, then 98 + 3 = 101.
  std::size_t length = body.size() + std::to_string(body.size()).size();
  length = body.size() + std::to_string(length).size();
  const std::string record = std::to_string(length) + body;
  return tarHeader("PaxHeaders.0/entry", record.size(), 'x') + tarPadded(record) + tarEntry("entry", data);
}

}  // namespace kelvane::testing
