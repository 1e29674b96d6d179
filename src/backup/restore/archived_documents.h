#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <vector>

#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// How a document of the target stands against the archived collection a
// restore would put in its place.
enum class DocumentMatch {
  kArchived,  // the archive holds it as it is
  kChanged,   // the archive holds its _id with other content: the restore undoes the change
  kAbsent,    // the archive holds no document of its _id: the restore loses it
};

// The documents of one archived collection by _id, each kept as two digests,
// of its _id and of its content, so that a live collection of any size is
// set against the archive in one pass over each, in memory of 32 bytes an
// archived document whatever its size (32 MB for a million) rather than the
// documents. A digest is the first 16 bytes of a SHA-256: two values share
// one with odds of about n²/2^129, which no collection meets.
//
// An _id is its BSON type and value as stored, so an int 1 and a long 1 are
// two _ids here, as they are two values in an archive; a document of the
// target without one is absent, and one of the archive without one (which
// the server numbers as it inserts) is nobody's.
class ArchivedDocuments {
 public:
  // Reads the member, `documents` long by the manifest. `canonical` compares
  // content as a value, field order aside, for a collection that keeps
  // neither the bytes nor the order of its documents (time series).
  static Result<ArchivedDocuments> read(ByteSource& member, std::int64_t documents, bool canonical,
                                        const StopHook& stop);

  DocumentMatch match(const bson_t& document) const;

 private:
  using Digest = std::array<std::uint8_t, 16>;
  struct Entry {
    Digest id;
    Digest content;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };

  Digest contentOf(const bson_t& document) const;

  bool canonical_ = false;
  std::vector<Entry> entries_;  // sorted, by _id first
};

}  // namespace kelvane::backup
