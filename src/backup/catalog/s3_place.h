#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/place.h"
#include "objstore/object_url.h"
#include "objstore/s3_client.h"

namespace kelvane::backup {

// Archives under a prefix of a bucket in S3-compatible object storage, one
// object each, named as on disk: PREFIX/kelvane-backup-DB-TIME.tar.gz. Keys
// below a further "/" are not the place's. An archive is written as a
// multipart upload completed with If-None-Match: *, so that no object shows
// until it is whole and none is ever replaced; an upload begun and neither
// completed nor aborted is the place's ".partial". Archives are read by
// ranged GETs with If-Match on the ETag seen when opened, so a stream never
// mixes two objects.
class S3Place : public Place {
 public:
  // The place at `prefix` (a key that is empty or ends in "/"), once its
  // bucket answers a listing: a missing bucket or refused credentials fail
  // here, before any work is spent.
  static Result<std::unique_ptr<S3Place>> open(objstore::ObjectUrl prefix, const PlaceOptions& options);

  const std::string& label() const override { return label_; }
  std::string pathOf(std::string_view fileName) const override;
  Result<ArchiveListing> list(std::string_view database = {}) const override;
  Result<std::unique_ptr<ReadableFile>> open(std::string_view fileName) const override;
  Result<std::unique_ptr<PendingArchive>> create(std::string_view fileName) override;
  Status remove(const ArchiveFile& file) const override;
  std::filesystem::path spillDirectory() const override { return {}; }

 private:
  S3Place(std::shared_ptr<objstore::S3Client> client, objstore::ObjectUrl prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)), label_(prefix_.text()) {}

  std::shared_ptr<objstore::S3Client> client_;
  objstore::ObjectUrl prefix_;
  std::string label_;
};

}  // namespace kelvane::backup
