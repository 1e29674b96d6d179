#include "mongo/bson_split.h"

#include <bson/bson.h>
#include <fmt/format.h>

namespace kelvane::mongo {

Result<std::size_t> declaredLength(std::span<const std::uint8_t, kLengthField> lengthField, std::uint64_t remaining) {
  const std::uint32_t raw =
      static_cast<std::uint32_t>(lengthField[0]) | static_cast<std::uint32_t>(lengthField[1]) << 8 |
      static_cast<std::uint32_t>(lengthField[2]) << 16 | static_cast<std::uint32_t>(lengthField[3]) << 24;
  const auto length = static_cast<std::int32_t>(raw);
  if (length < static_cast<std::int32_t>(kSmallestDocument) || static_cast<std::uint64_t>(length) > remaining) {
    return fail(fmt::format("BSON document declares length {} with {} bytes remaining", length, remaining));
  }
  return static_cast<std::size_t>(length);
}

Result<BsonSplit> splitBson(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kLengthField) return fail(fmt::format("truncated BSON: {} trailing bytes", bytes.size()));
  const Result<std::size_t> length = declaredLength(bytes.first<kLengthField>(), bytes.size());
  if (!length) return fail(length.error());
  return BsonSplit{bytes.first(*length), bytes.subspan(*length)};
}

Status validateDocument(std::span<const std::uint8_t> document) {
  bson_t parsed;
  if (document.size() < kSmallestDocument || !bson_init_static(&parsed, document.data(), document.size())) {
    return fail(fmt::format("BSON document of {} bytes does not end in its zero byte", document.size()));
  }
  std::size_t offset = 0;
  if (!bson_validate(&parsed, BSON_VALIDATE_NONE, &offset)) {
    return fail(fmt::format("corrupt BSON at byte {} of a document of {} bytes", offset, document.size()));
  }
  return {};
}

}  // namespace kelvane::mongo
