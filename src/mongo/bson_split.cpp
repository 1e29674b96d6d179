#include "mongo/bson_split.h"

#include <fmt/format.h>

namespace kelvane::mongo {

namespace {
// A length field and the closing zero byte.
constexpr std::int32_t kSmallestDocument = 5;
}  // namespace

Result<BsonSplit> splitBson(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return fail(fmt::format("truncated BSON: {} trailing bytes", bytes.size()));
  const std::uint32_t raw = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  const auto length = static_cast<std::int32_t>(raw);
  if (length < kSmallestDocument || static_cast<std::size_t>(length) > bytes.size()) {
    return fail(fmt::format("BSON document declares length {} with {} bytes remaining", length, bytes.size()));
  }
  return BsonSplit{bytes.first(static_cast<std::size_t>(length)), bytes.subspan(static_cast<std::size_t>(length))};
}

}  // namespace kelvane::mongo
