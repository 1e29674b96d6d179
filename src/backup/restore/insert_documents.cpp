/*
 * Loads a collection member into the server on the caller's thread, one batch at a time. The
 * archive entry point opens the member and adapts the progress callback, then joins the path
 * shared with members from other sources. There a splitter yields batches and an inserter sends
 * each one before the next is cut, until an empty batch marks the end. The first failure ends the
 * load, and batches already sent stay in the collection.
 */
#include "backup/restore/insert_documents.h"

#include <fmt/format.h>

#include <vector>

#include "mongo/handles.h"
#include "support/memory_source.h"

namespace kelvane::backup {
namespace {

// Sends one batch as one unordered insert.
class BatchInserter {
 public:
  BatchInserter(mongoc_collection_t* collection, std::string_view name, const InsertWatch& watch)
      : collection_(collection), name_(name), watch_(watch) {
    BSON_APPEND_BOOL(options_.get(), "ordered", false);
    // The client's own checks (empty field names, for one) would refuse
    // documents a server stored and takes back; the server is the judge.
    BSON_APPEND_BOOL(options_.get(), "validate", false);
  }

  Status insert(const DocumentBatch& batch) {
    if (batch.documents.empty()) return {};
    if (Status go = checkStop(watch_.stopRequested); !go) return go;
    // Sized before any address is taken, as growing the vector later would move the views that
    // `pointers_` refers to.
    views_.resize(batch.documents.size());
    pointers_.clear();
    for (std::size_t i = 0; i < batch.documents.size(); ++i) {
      // The client cannot carry a document that lacks its closing zero byte.
      if (!bson_init_static(&views_[i], batch.documents[i].data(), batch.documents[i].size())) {
        // Counted from 1 across the whole member: with `first` at 1000 and `i` at 4 this names
        // document 1005. Nothing of the batch has been sent yet.
        return fail(fmt::format("insert into {}: document {} does not end in a zero byte", name_,
                                batch.first + static_cast<std::int64_t>(i) + 1));
      }
      pointers_.push_back(&views_[i]);
    }
    bson_error_t error;
    if (!mongoc_collection_insert_many(collection_, pointers_.data(), pointers_.size(), options_.get(), nullptr,
                                       &error)) {
      // The insert is unordered, so some of this batch may be stored even so; `inserted_` leaves
      // them out.
      return fail(mongo::toError(error).context(fmt::format("insert into {}", name_)));
    }
    inserted_ += static_cast<std::int64_t>(batch.documents.size());
    // The running total, not the batch's size: batches of 1000, 1000 and 500 report 1000, 2000 and
    // 2500.
    if (watch_.onBatch) watch_.onBatch(inserted_);
    return {};
  }

  std::int64_t inserted() const { return inserted_; }

 private:
  mongoc_collection_t* collection_;
  std::string_view name_;
  // Held by reference, as `name_` is held as a view, so both must outlive the inserter.
  const InsertWatch& watch_;
  mongo::Document options_;
  std::vector<bson_t> views_;
  std::vector<const bson_t*> pointers_;
  std::int64_t inserted_ = 0;
};

}  // namespace

Result<std::int64_t> insertDocuments(mongoc_collection_t* collection, const CollectionEntry& entry,
                                     const RestoreOptions& options) {
  Result<std::unique_ptr<ByteSource>> member = options.archive->openCollection(entry.name);
  if (!member) return fail(member.error());
  InsertWatch watch{options.stopRequested, nullptr};
  if (options.onProgress) {
    // Capturing by reference is enough because `watch` does not outlive this call.
    watch.onBatch = [&options, &entry](std::int64_t inserted) { options.onProgress(entry.name, inserted); };
  }
  return insertMember(collection, entry.name, **member, static_cast<std::uint64_t>(entry.bytes), watch);
}

Result<std::int64_t> insertMember(mongoc_collection_t* collection, std::string_view name, ByteSource& member,
                                  std::uint64_t bytes, const InsertWatch& watch) {
  DocumentBatches batches(member, bytes, std::string(name));
  BatchInserter inserter(collection, name, watch);
  for (;;) {
    const Result<DocumentBatch> batch = batches.next();
    if (!batch) return fail(batch.error());
    // Tested before the insert, so an empty member returns 0 without asking the server anything.
    if (batch->documents.empty()) break;
    if (Status inserted = inserter.insert(*batch); !inserted) return fail(inserted.error());
  }
  return inserter.inserted();
}

Result<std::int64_t> insertMember(mongoc_collection_t* collection, std::string_view name,
                                  std::span<const std::uint8_t> member, const InsertWatch& watch) {
  MemorySource source(member);
  return insertMember(collection, name, source, member.size(), watch);
}

}  // namespace kelvane::backup
