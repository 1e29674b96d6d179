#include "mongo/bson_split.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <optional>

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

namespace {

// Documents nested deeper than a server keeps are no document it stores, and
// a walk bounded by this cannot run out of stack.
constexpr int kMaxDepth = 200;

// The first fault of the document `iter` walks, nested documents and arrays
// included, as an offset from `root`: libbson's iterator checks each
// element's type, length and terminators as it steps. This walk, rather than
// bson_validate, because that also checks every key for UTF-8, which MongoDB
// does not ask of stored documents, and costs more than inflating them.
std::optional<std::size_t> firstFault(bson_iter_t& iter, const std::uint8_t* root, int depth) {
  // Where this document starts in the outermost one; the iterator forgets
  // its data once it finds a fault.
  const auto base = static_cast<std::size_t>(iter.raw - root);
  while (bson_iter_next(&iter)) {
    // The element was just stepped onto, so its type byte is there to read;
    // the checked accessor costs a call per element, a fifth of the walk.
    const bson_type_t type = bson_iter_type_unsafe(&iter);
    if (type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) continue;
    bson_iter_t child;
    if (depth == kMaxDepth || !bson_iter_recurse(&iter, &child)) return base + iter.off;
    if (const std::optional<std::size_t> fault = firstFault(child, root, depth + 1)) return fault;
  }
  if (iter.err_off != 0) return base + iter.err_off;
  return std::nullopt;
}

}  // namespace

Status validateDocument(std::span<const std::uint8_t> document) {
  bson_iter_t iter;
  if (document.size() < kSmallestDocument || !bson_iter_init_from_data(&iter, document.data(), document.size())) {
    return fail(fmt::format("BSON document of {} bytes does not end in its zero byte", document.size()));
  }
  if (const std::optional<std::size_t> fault = firstFault(iter, document.data(), 1)) {
    return fail(fmt::format("corrupt BSON at byte {} of a document of {} bytes", *fault, document.size()));
  }
  return {};
}

}  // namespace kelvane::mongo
