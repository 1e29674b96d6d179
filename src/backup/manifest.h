#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/timestamp.h"

namespace kelvane::backup {

extern const Sentinel ErrFormatVersion;      // "unsupported archive format version"
extern const Sentinel ErrBadCollectionName;  // "manifest names an unusable collection"

inline constexpr std::int64_t kFormatVersion = 1;

struct CollectionEntry {
  std::string Name;
  std::int64_t Documents = 0;
  std::int64_t Bytes = 0;
  std::string SHA256;
  friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
};

// The archive's table of contents and record of origin (manifest.json).
struct Manifest {
  std::int64_t FormatVersion = 0;
  Timestamp CreatedAt;
  std::string KelvaneVersion;
  std::string Hostname;
  std::string MongoDB;
  std::string MongoServerVersion;
  std::optional<std::string> KeyFingerprint;
  // An absent list is written as null; the dump always supplies both.
  std::optional<std::vector<CollectionEntry>> Collections;
  std::optional<std::vector<std::string>> Excluded;

  // The validation every decoded manifest passes before it is trusted.
  Status Check() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

Status checkCollectionName(std::string_view name);

// The manifest's JSON text, byte for byte as archives carry it.
Result<std::string> marshalManifest(const Manifest& manifest);
// Decodes manifest.json; the error is the decoder's own text, without context.
Result<Manifest> decodeManifest(std::string_view json);

}  // namespace kelvane::backup
