#include "backup/restore/read_back.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "mongo/handles.h"
#include "support/hash/sha256.h"

namespace kelvane::backup {
namespace {

std::span<const std::uint8_t> bytesOf(const bson_t& document) { return {bson_get_data(&document), document.len}; }

// bson_reader_t's source: the member's stream, its failure kept for the caller.
struct MemberHandle {
  ByteSource* source = nullptr;
  std::uint64_t bytes = 0;  // handed to the reader so far
  std::optional<Error> failure{};
};

ssize_t readMember(void* handle, void* buffer, std::size_t size) {
  auto* member = static_cast<MemberHandle*>(handle);
  const Result<std::size_t> got = member->source->read({static_cast<std::uint8_t*>(buffer), size});
  if (!got) {
    member->failure = got.error();
    return -1;
  }
  member->bytes += *got;
  return static_cast<ssize_t>(*got);
}

}  // namespace

std::string canonicalDigest(const bson_t& document) {
  // nlohmann::json keeps an object's members sorted by name; canonical
  // Extended JSON keeps every type apart (an int32 1 is not a double 1.0).
  std::size_t length = 0;
  const mongo::StringPtr text(bson_as_canonical_extended_json(&document, &length));
  if (text != nullptr) {
    const nlohmann::json value = nlohmann::json::parse(std::string_view(text.get(), length), nullptr, false);
    if (!value.is_discarded()) {
      const std::string sorted = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return sha256Hex({reinterpret_cast<const std::uint8_t*>(sorted.data()), sorted.size()});
    }
  }
  // A document libbson cannot write as JSON (invalid UTF-8) is taken as its bytes.
  return sha256Hex(bytesOf(document));
}

Result<ReadBack> readBack(mongoc_client_t* client, const std::string& database, const std::string& collection,
                          bool asSet, const StopHook& stop, const DocumentVisitor& visit) {
  const std::string context = fmt::format("read back {}", collection);
  const mongo::CollectionPtr handle(mongoc_client_get_collection(client, database.c_str(), collection.c_str()));
  const mongo::Document filter;
  mongo::Document opts;
  if (!asSet) {
    // A collection scan in the order the documents are stored.
    bson_t hint;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "hint", &hint);
    BSON_APPEND_INT32(&hint, "$natural", 1);
    bson_append_document_end(opts.get(), &hint);
  }
  const mongo::CursorPtr cursor(mongoc_collection_find_with_opts(handle.get(), filter.get(), opts.get(), nullptr));
  ReadBack read;
  Sha256 hash;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    if (Status go = checkStop(stop); !go) return fail(go.error());
    ++read.documents;
    read.bytes += document->len;
    hash.update(bytesOf(*document));
    if (asSet) read.digests.push_back(canonicalDigest(*document));
    if (visit) visit(*document);
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return fail(mongo::toError(error).context(context));
  read.sha256 = hash.hexDigest();
  std::ranges::sort(read.digests);
  return read;
}

Status forEachDocument(ByteSource& member, const StopHook& stop, const DocumentVisitor& visit) {
  MemberHandle handle{.source = &member};
  const std::unique_ptr<bson_reader_t, void (*)(bson_reader_t*)> reader(
      bson_reader_new_from_handle(&handle, readMember, [](void*) {}), bson_reader_destroy);
  bool reachedEnd = false;
  while (const bson_t* document = bson_reader_read(reader.get(), &reachedEnd)) {
    if (Status go = checkStop(stop); !go) return go;
    visit(*document);
  }
  if (handle.failure) return fail(*handle.failure);
  // The reader stops as well at a document cut short by the end, and says it
  // reached the end: bytes it took but did not use are that document.
  if (!reachedEnd || static_cast<std::uint64_t>(bson_reader_tell(reader.get())) != handle.bytes) {
    return fail("truncated BSON");
  }
  return {};
}

Result<std::vector<std::string>> memberDigests(ByteSource& member, const StopHook& stop) {
  std::vector<std::string> digests;
  const Status read =
      forEachDocument(member, stop, [&](const bson_t& document) { digests.push_back(canonicalDigest(document)); });
  if (!read) return fail(read.error());
  std::ranges::sort(digests);
  return digests;
}

}  // namespace kelvane::backup
