#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.h"
#include "support/text/timestamp.h"

namespace kelvane::backup {

extern const Sentinel kErrFormatVersion;      // "unsupported archive format version"
extern const Sentinel kErrBadCollectionName;  // "manifest names an unusable collection"

inline constexpr std::int64_t kFormatVersion = 1;

struct CollectionEntry {
  std::string name;
  std::int64_t documents = 0;
  std::int64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
};

// A MongoDB cluster time: seconds since the epoch and an increment within
// the second, as a BSON timestamp holds them.
struct ClusterTime {
  std::uint32_t t = 0;
  std::uint32_t i = 0;
  friend bool operator==(const ClusterTime&, const ClusterTime&) = default;
};

// The archive's table of contents and record of origin (manifest.json).
struct Manifest {
  std::int64_t formatVersion = 0;
  Timestamp createdAt;
  std::string kelvaneVersion;
  std::string hostname;
  std::string mongodb;
  std::string mongoServerVersion;
  std::optional<std::string> keyFingerprint;
  // An absent list is written as null; the dump always supplies both.
  std::optional<std::vector<CollectionEntry>> collections;
  std::optional<std::vector<std::string>> excluded;
  // The archived views, in ascending bytewise order; written only when there
  // is one, so that archives without views keep their bytes.
  std::optional<std::vector<std::string>> views;
  // The cluster time every collection was read at; written only when the
  // server offered one, so that other archives keep their bytes.
  std::optional<ClusterTime> snapshotTime;

  // The validation every decoded manifest passes before it is trusted.
  Status check() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

Status checkCollectionName(std::string_view name);

// The manifest's JSON text, byte for byte as archives carry it.
Result<std::string> marshalManifest(const Manifest& manifest);
// Decodes manifest.json; the error is the decoder's own text, without context.
Result<Manifest> decodeManifest(std::string_view json);

}  // namespace kelvane::backup
