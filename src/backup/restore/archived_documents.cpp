#include "backup/restore/archived_documents.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "backup/restore/read_back.h"
#include "support/hash/sha256.h"

namespace kelvane::backup {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> shortDigest(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  const Sha256Digest full = hash.digest();
  std::array<std::uint8_t, N> digest{};
  std::copy_n(full.begin(), N, digest.begin());
  return digest;
}

// The digest of the document's _id: the element alone in a document of its
// own, which holds its type and its value's bytes and nothing of where it
// stood.
std::optional<std::array<std::uint8_t, 16>> idOf(const bson_t& document) {
  bson_iter_t id;
  if (!bson_iter_init_find(&id, &document, "_id")) return std::nullopt;
  bson_t alone = BSON_INITIALIZER;
  bson_append_iter(&alone, "", 0, &id);
  const auto digest = shortDigest<16>({bson_get_data(&alone), alone.len});
  bson_destroy(&alone);
  return digest;
}

}  // namespace

Result<ArchivedDocuments> ArchivedDocuments::read(ByteSource& member, std::int64_t documents, bool canonical,
                                                  const StopHook& stop) {
  ArchivedDocuments archived;
  archived.canonical_ = canonical;
  // The manifest's count, checked by the checking pass, sizes the table once.
  archived.entries_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(documents, 0)));
  const Status walked = forEachDocument(member, stop, [&](const bson_t& document) {
    if (const auto id = idOf(document)) archived.entries_.push_back({*id, archived.contentOf(document)});
  });
  if (!walked) return fail(walked.error());
  std::ranges::sort(archived.entries_);
  return archived;
}

DocumentMatch ArchivedDocuments::match(const bson_t& document) const {
  const auto id = idOf(document);
  if (!id) return DocumentMatch::kAbsent;
  // Entries sort by _id first, so those of one _id lie together.
  const auto first = std::ranges::lower_bound(entries_, *id, {}, &Entry::id);
  if (first == entries_.end() || first->id != *id) return DocumentMatch::kAbsent;
  const Entry wanted{*id, contentOf(document)};
  return std::binary_search(first, entries_.end(), wanted) ? DocumentMatch::kArchived : DocumentMatch::kChanged;
}

ArchivedDocuments::Digest ArchivedDocuments::contentOf(const bson_t& document) const {
  if (!canonical_) return shortDigest<16>({bson_get_data(&document), document.len});
  const std::string value = canonicalDigest(document);
  return shortDigest<16>({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

}  // namespace kelvane::backup
