#include "backup/restore/insert_documents.h"

#include <fmt/format.h>

#include <vector>

#include "backup/restore/bson_split.h"
#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// Up to a batch's worth of documents, each a view into the member's buffer,
// sent as one unordered insert when full and once more at the end.
class InsertBatch {
 public:
  InsertBatch(mongoc_collection_t* collection, std::string_view name, const InsertWatch& watch)
      : collection_(collection), name_(name), watch_(watch), views_(kInsertBatchSize) {
    documents_.reserve(kInsertBatchSize);
    pointers_.reserve(kInsertBatchSize);
    BSON_APPEND_BOOL(options_.get(), "ordered", false);
    // The client's own checks (empty field names, for one) would refuse
    // documents a server stored and takes back; the server is the judge.
    BSON_APPEND_BOOL(options_.get(), "validate", false);
  }

  Status add(std::span<const std::uint8_t> document) {
    documents_.push_back(document);
    if (documents_.size() == kInsertBatchSize) return flush();
    return {};
  }

  Status flush() {
    if (documents_.empty()) return {};
    if (Status go = checkStop(watch_.stopRequested); !go) return go;
    pointers_.clear();
    for (std::size_t i = 0; i < documents_.size(); ++i) {
      // The client cannot carry a document that lacks its closing zero byte.
      if (!bson_init_static(&views_[i], documents_[i].data(), documents_[i].size())) {
        return fail(fmt::format("insert into {}: document {} does not end in a zero byte", name_,
                                inserted_ + static_cast<std::int64_t>(i) + 1));
      }
      pointers_.push_back(&views_[i]);
    }
    bson_error_t error;
    if (!mongoc_collection_insert_many(collection_, pointers_.data(), pointers_.size(), options_.get(), nullptr,
                                       &error)) {
      return fail(mongo::toError(error).context(fmt::format("insert into {}", name_)));
    }
    inserted_ += static_cast<std::int64_t>(documents_.size());
    documents_.clear();
    if (watch_.onBatch) watch_.onBatch(inserted_);
    return {};
  }

  std::int64_t inserted() const { return inserted_; }

 private:
  mongoc_collection_t* collection_;
  std::string_view name_;
  const InsertWatch& watch_;
  mongo::Document options_;
  std::vector<std::span<const std::uint8_t>> documents_;
  std::vector<bson_t> views_;
  std::vector<const bson_t*> pointers_;
  std::int64_t inserted_ = 0;
};

}  // namespace

Result<std::int64_t> insertDocuments(mongoc_collection_t* collection, const CollectionEntry& entry,
                                     const RestoreOptions& options) {
  Result<MemberFile> member = options.archive->openCollection(entry.name);
  if (!member) return fail(member.error().context(fmt::format("open {} in archive", entry.name)));
  const Result<std::vector<std::uint8_t>> bytes = member->readAll();
  if (!bytes) return fail(bytes.error().context(fmt::format("read {}", entry.name)));
  InsertWatch watch{options.stopRequested, nullptr};
  if (options.onProgress) {
    watch.onBatch = [&options, &entry](std::int64_t inserted) { options.onProgress(entry.name, inserted); };
  }
  return insertMember(collection, entry.name, *bytes, watch);
}

Result<std::int64_t> insertMember(mongoc_collection_t* collection, std::string_view name,
                                  std::span<const std::uint8_t> member, const InsertWatch& watch) {
  InsertBatch batch(collection, name, watch);
  while (!member.empty()) {
    const Result<BsonSplit> split = splitBson(member);
    if (!split) return fail(split.error().context(name));
    if (Status added = batch.add(split->document); !added) return fail(added.error());
    member = split->rest;
  }
  if (Status flushed = batch.flush(); !flushed) return fail(flushed.error());
  return batch.inserted();
}

}  // namespace kelvane::backup
