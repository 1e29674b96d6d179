#include "backup/catalog/s3_place.h"

#include <fmt/format.h>

#include <algorithm>

#include "backup/archive.h"
#include "objstore/multipart_upload.h"
#include "objstore/object_reader.h"
#include "objstore/settings.h"
#include "support/text/quote.h"

namespace kelvane::backup {
namespace {

using objstore::ObjectUrl;

// A checking pass reads as fast as pieces come: pieces of 4 MiB, 8 GETs in
// flight. A member being loaded is read at the pace of the inserts and may be
// dropped at its end: pieces of 1 MiB, those the restore checks one by one,
// 6 ahead, enough to cover a slow GET. All the streams of an opened archive
// hold 32 MiB ahead of their readers at most, together, beyond the piece
// each reads and the next.
constexpr objstore::ReadOptions kChecking{.pieceSize = std::size_t{4} << 20, .inFlight = 8};
constexpr objstore::ReadOptions kLoading{.pieceSize = std::size_t{1} << 20, .inFlight = 6};
constexpr std::size_t kReadAheadBytes = std::size_t{32} << 20;

// An If-Match refused mid-read: the object was replaced since it was opened.
class ObjectStream : public ByteSource {
 public:
  ObjectStream(std::unique_ptr<objstore::ObjectReader> reader, std::string name)
      : reader_(std::move(reader)), name_(std::move(name)) {}

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    Result<std::size_t> got = reader_->read(into);
    if (!got && got.error().is(objstore::kErrPreconditionFailed)) {
      return fail(Error(kErrArchiveChanged).detail(fmt::format("{} is another object now", name_)));
    }
    return got;
  }

 private:
  std::unique_ptr<objstore::ObjectReader> reader_;
  std::string name_;
};

class StoredObject : public ReadableFile {
 public:
  StoredObject(std::shared_ptr<objstore::S3Client> client, ObjectUrl object, objstore::ObjectInfo info)
      : client_(std::move(client)),
        object_(std::move(object)),
        info_(std::move(info)),
        name_(object_.text()),
        budget_(std::make_shared<objstore::ReadAheadBudget>(kReadAheadBytes)) {}

  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return info_.size; }

  Result<std::unique_ptr<ByteSource>> readFrom(std::uint64_t offset, ReadPace pace) const override {
    if (closed_) return fail(fmt::format("{}: closed", name_));
    Result<std::unique_ptr<objstore::ObjectReader>> reader = objstore::ObjectReader::open(
        client_, object_, info_, offset, pace == ReadPace::kChecking ? kChecking : kLoading, budget_);
    if (!reader) return fail(reader.error());
    return std::unique_ptr<ByteSource>(std::make_unique<ObjectStream>(std::move(*reader), name_));
  }

  Status close() override {
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<objstore::S3Client> client_;
  ObjectUrl object_;
  objstore::ObjectInfo info_;
  std::string name_;
  std::shared_ptr<objstore::ReadAheadBudget> budget_;
  bool closed_ = false;
};

class PendingUpload : public PendingArchive {
 public:
  explicit PendingUpload(std::unique_ptr<objstore::MultipartUpload> upload) : upload_(std::move(upload)) {}

  ByteSink& out() override { return *upload_; }

  Status publish() override {
    Status completed = upload_->complete();
    if (!completed && completed.error().is(objstore::kErrObjectExists)) {
      return fail(archiveExistsError(upload_->object().text()));
    }
    return completed;
  }

  void discard() override { upload_->abort(); }
  std::filesystem::path scratchPath() const override { return {}; }

 private:
  std::unique_ptr<objstore::MultipartUpload> upload_;
};

}  // namespace

Result<std::unique_ptr<S3Place>> S3Place::open(ObjectUrl prefix, const PlaceOptions& options) {
  Result<objstore::Settings> settings = objstore::resolveSettings(objstore::processEnvironment());
  if (!settings) return fail(settings.error().context(prefix.text()));
  auto client = std::make_shared<objstore::S3Client>(
      std::move(*settings),
      objstore::ClientOptions{.stopRequested = options.stopRequested, .onWarning = options.onWarning});
  if (Status reachable = client->checkBucket(prefix.bucket); !reachable) {
    if (reachable.error().is(objstore::kErrNoSuchBucket)) {
      // The client's text names the request first; the place's names the bucket.
      const std::string& text = reachable.error().text();
      const std::size_t bucket = text.find(": bucket ");
      return fail(Error(kErrNoSuchPlace).rewritten(bucket == std::string::npos ? text : text.substr(bucket + 2)));
    }
    return fail(reachable.error());
  }
  return std::unique_ptr<S3Place>(new S3Place(std::move(client), std::move(prefix)));
}

// Keys come from the bucket, not from the operator: a control character in
// one must not forge a line of the message.
std::string S3Place::pathOf(std::string_view fileName) const { return escapeControls(prefix_.child(fileName).text()); }

Result<ArchiveListing> S3Place::list(std::string_view database) const {
  ArchiveListing listing;
  const auto mine = [&](std::string_view key) -> std::optional<ArchiveName> {
    const std::string_view name = key.substr(std::min(key.size(), prefix_.key.size()));
    if (!key.starts_with(prefix_.key) || name.find('/') != std::string_view::npos) return std::nullopt;
    std::optional<ArchiveName> parsed = parseArchiveName(name);
    if (!parsed || (!database.empty() && parsed->database != database)) return std::nullopt;
    return parsed;
  };
  Result<std::vector<objstore::ObjectEntry>> objects = client_->listObjects(prefix_);
  if (!objects) return fail(objects.error());
  for (objstore::ObjectEntry& object : *objects) {
    std::optional<ArchiveName> name = mine(object.key);
    if (!name) continue;
    listing.archives.push_back(ArchiveFile{.fileName = object.key.substr(prefix_.key.size()),
                                           .name = std::move(*name),
                                           .bytes = static_cast<std::int64_t>(object.size),
                                           .modified = object.lastModified,
                                           .identity = std::move(object.etag)});
  }
  Result<std::vector<objstore::UploadEntry>> uploads = client_->listUploads(prefix_);
  if (!uploads) return fail(uploads.error());
  // An upload's listing gives neither its size nor when it was last written
  // to; its parts' listing (a request each, and there are seldom more than
  // one or two) gives both. A .partial's age is how long nobody has written
  // to it, as for a file, so that a backup still uploading after hours is
  // never taken for a dead one.
  for (objstore::UploadEntry& upload : *uploads) {
    std::optional<ArchiveName> name = mine(upload.key);
    if (!name) continue;
    Result<objstore::PartsPage> parts = client_->listParts(ObjectUrl{prefix_.bucket, upload.key}, upload.uploadId);
    // Completed or aborted since it was listed: no longer a .partial.
    if (!parts && parts.error().is(objstore::kErrNoSuchKey)) continue;
    if (!parts) return fail(parts.error());
    listing.partials.push_back(
        ArchiveFile{.fileName = upload.key.substr(prefix_.key.size()) + std::string(kPartialSuffix),
                    .name = std::move(*name),
                    .bytes = static_cast<std::int64_t>(parts->bytes),
                    .modified = parts->lastPart.value_or(upload.initiated),
                    .identity = std::move(upload.uploadId)});
  }
  sortNewestFirst(listing);
  return listing;
}

Result<std::unique_ptr<ReadableFile>> S3Place::open(std::string_view fileName) const {
  const ObjectUrl object = prefix_.child(fileName);
  Result<objstore::ObjectInfo> info = client_->head(object);
  if (!info) {
    if (info.error().is(objstore::kErrNoSuchKey)) return fail(Error(kErrNoSuchArchive).rewritten(info.error().text()));
    return fail(info.error());
  }
  return std::unique_ptr<ReadableFile>(std::make_unique<StoredObject>(client_, object, std::move(*info)));
}

Result<std::unique_ptr<PendingArchive>> S3Place::create(std::string_view fileName) {
  const ObjectUrl object = prefix_.child(fileName);
  // Checked before the archive is written so that it is not spent on a name
  // that is taken; the completion checks again, as only the service can.
  Result<objstore::ObjectInfo> taken = client_->head(object);
  if (taken) return fail(archiveExistsError(object.text()));
  if (!taken.error().is(objstore::kErrNoSuchKey)) return fail(taken.error());
  Result<std::unique_ptr<objstore::MultipartUpload>> upload = objstore::MultipartUpload::begin(client_, object);
  if (!upload) return fail(upload.error());
  return std::unique_ptr<PendingArchive>(std::make_unique<PendingUpload>(std::move(*upload)));
}

// An archive's identity is its ETag, a partial's its upload id. S3 has no
// conditional delete everywhere, so the object is looked at just before:
// the window is as short as two requests.
Status S3Place::remove(const ArchiveFile& file) const {
  if (file.fileName.ends_with(kPartialSuffix)) {
    const std::string key = file.fileName.substr(0, file.fileName.size() - kPartialSuffix.size());
    Status aborted = client_->abortUpload(prefix_.child(key), file.identity);
    if (!aborted && aborted.error().is(objstore::kErrNoSuchKey)) {
      return fail(Error(kErrNoSuchArchive).rewritten(aborted.error().text()));
    }
    return aborted;
  }
  const ObjectUrl object = prefix_.child(file.fileName);
  Result<objstore::ObjectInfo> info = client_->head(object);
  if (!info) {
    if (info.error().is(objstore::kErrNoSuchKey)) return fail(Error(kErrNoSuchArchive).rewritten(info.error().text()));
    return fail(info.error());
  }
  if (info->etag != file.identity) {
    return fail(Error(kErrArchiveReplaced)
                    .rewritten(fmt::format("remove {}: not the object that was listed; another took its key since",
                                           pathOf(file.fileName))));
  }
  return client_->deleteObject(object);
}

}  // namespace kelvane::backup
