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

// What the walk found wrong, at `offset` from the outermost document's start.
struct Fault {
  enum class Kind { kCorrupt, kCodeWithScope, kTooDeep };
  Kind kind = Kind::kCorrupt;
  std::size_t offset = 0;
  int depth = 0;  // of kTooDeep: the levels of the branch that goes too deep
};

// The levels below the element `iter` stands on, a document or an array,
// along its first nested document or array at each level: how deep the
// branch that passed the limit goes, found without a stack.
int levelsBelow(const bson_iter_t& iter) {
  int levels = 0;
  bson_iter_t at = iter;
  for (;;) {
    bson_iter_t child;
    if (!bson_iter_recurse(&at, &child)) return levels;
    ++levels;
    bool deeper = false;
    while (bson_iter_next(&child)) {
      const bson_type_t type = bson_iter_type_unsafe(&child);
      if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
        deeper = true;
        break;
      }
    }
    if (!deeper) return levels;
    at = child;
  }
}

std::optional<Fault> firstFault(bson_iter_t& iter, const std::uint8_t* root, int depth);

// A code-with-scope value as the server reads it: libbson's iterator checks
// its lengths agree, not that the code ends in its zero byte or that the
// scope is a well-formed document.
std::optional<Fault> codeWithScopeFault(const bson_iter_t& iter, std::size_t base, const std::uint8_t* root,
                                        int depth) {
  const Fault corrupt{.kind = Fault::Kind::kCodeWithScope, .offset = base + iter.off};
  std::uint32_t codeLength = 0;
  std::uint32_t scopeLength = 0;
  const std::uint8_t* scope = nullptr;
  const char* code = bson_iter_codewscope(&iter, &codeLength, &scopeLength, &scope);
  if (code == nullptr || code[codeLength] != '\0') return corrupt;
  bson_iter_t child;
  if (!bson_iter_init_from_data(&child, scope, scopeLength)) return corrupt;
  if (depth == kMaxDepth) return Fault{.kind = Fault::Kind::kTooDeep, .offset = base + iter.off, .depth = depth + 1};
  return firstFault(child, root, depth + 1);
}

// The first fault of the document `iter` walks, nested documents and arrays
// included: libbson's iterator checks each element's type, length and
// terminators as it steps. This walk, rather than bson_validate, because that
// also checks every key for UTF-8, which MongoDB does not ask of stored
// documents, and costs more than inflating them.
std::optional<Fault> firstFault(bson_iter_t& iter, const std::uint8_t* root, int depth) {
  // Where this document starts in the outermost one; the iterator forgets
  // its data once it finds a fault.
  const auto base = static_cast<std::size_t>(iter.raw - root);
  while (bson_iter_next(&iter)) {
    // The element was just stepped onto, so its type byte is there to read;
    // the checked accessor costs a call per element, a fifth of the walk.
    const bson_type_t type = bson_iter_type_unsafe(&iter);
    if (type == BSON_TYPE_CODEWSCOPE) {
      if (const std::optional<Fault> fault = codeWithScopeFault(iter, base, root, depth)) return fault;
      continue;
    }
    if (type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) continue;
    if (depth == kMaxDepth) {
      return Fault{.kind = Fault::Kind::kTooDeep, .offset = base + iter.off, .depth = depth + levelsBelow(iter)};
    }
    bson_iter_t child;
    if (!bson_iter_recurse(&iter, &child)) return Fault{.offset = base + iter.off};
    if (const std::optional<Fault> fault = firstFault(child, root, depth + 1)) return fault;
  }
  if (iter.err_off != 0) return Fault{.offset = base + iter.err_off};
  return std::nullopt;
}

// MongoDB refuses these as an _id, whatever the collection.
Status checkId(std::span<const std::uint8_t> document) {
  bson_iter_t id;
  if (!bson_iter_init_from_data(&id, document.data(), document.size()) || !bson_iter_find(&id, "_id")) return {};
  const char* what = nullptr;
  switch (bson_iter_type(&id)) {
    case BSON_TYPE_ARRAY:
      what = "an array";
      break;
    case BSON_TYPE_REGEX:
      what = "a regular expression";
      break;
    case BSON_TYPE_UNDEFINED:
      what = "undefined";
      break;
    default:
      return {};
  }
  return fail(fmt::format("its _id is {}, which a server refuses as an _id", what));
}

}  // namespace

Status validateDocument(std::span<const std::uint8_t> document) {
  bson_iter_t iter;
  if (document.size() < kSmallestDocument || !bson_iter_init_from_data(&iter, document.data(), document.size())) {
    return fail(fmt::format("BSON document of {} bytes does not end in its zero byte", document.size()));
  }
  if (const std::optional<Fault> fault = firstFault(iter, document.data(), 1)) {
    switch (fault->kind) {
      case Fault::Kind::kTooDeep:
        return fail(
            fmt::format("BSON nested {} levels deep at byte {} of a document of {} bytes, deeper than "
                        "the {} levels a server stores",
                        fault->depth, fault->offset, document.size(), kMaxDepth));
      case Fault::Kind::kCodeWithScope:
        return fail(fmt::format("corrupt code-with-scope at byte {} of a document of {} bytes", fault->offset,
                                document.size()));
      case Fault::Kind::kCorrupt:
        break;
    }
    return fail(fmt::format("corrupt BSON at byte {} of a document of {} bytes", fault->offset, document.size()));
  }
  return checkId(document);
}

}  // namespace kelvane::mongo
