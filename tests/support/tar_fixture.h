#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Tar and gzip bytes built field by field, independently of the program's
// own writer, for the reader's tests.
namespace kelvane::testing {

std::span<const std::uint8_t> bytesOf(std::string_view text);

// One gzip member of `data`, written by zlib at level 6; with `header`, its
// optional fields (name, comment, extra, header CRC) as zlib writes them.
std::string gzip(std::string_view data, gz_header* header = nullptr);
// The data of a complete gzip stream of one or more members, each trailer
// checked; nothing when the stream is damaged or cut short.
std::optional<std::string> gunzip(std::span<const std::uint8_t> gz);

// A USTAR header block of the given type; `link` fills the link name.
std::string tarHeader(std::string_view name, std::size_t size, char type = '0', std::string_view link = "");
// `data` padded with zero bytes to a block boundary.
std::string tarPadded(std::string_view data);
// A regular entry: header and padded data.
std::string tarEntry(std::string_view name, std::string_view data);
// A regular entry whose name travels in a pax "path" record.
std::string tarPaxEntry(std::string_view path, std::string_view data);
// The two zero blocks that end a tar stream.
inline const std::string kTarEnd(1024, '\0');

}  // namespace kelvane::testing
