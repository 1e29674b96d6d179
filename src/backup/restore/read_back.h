#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// A collection as the server hands it back.
struct ReadBack {
  std::int64_t documents = 0;
  std::int64_t bytes = 0;
  std::string sha256;                // of the documents' bytes in the order read
  std::vector<std::string> digests;  // each document's canonicalDigest, sorted; only when asked for
};

// Told each document as it is read; the document lives for the call only.
using DocumentVisitor = std::function<void(const bson_t& document)>;

// Reads every document of the collection in natural order, as the server
// sends its bytes, showing each to `visit` when one is given. `asSet` also
// collects each document's canonical digest and asks for no order, for a
// collection that keeps none. Reads only.
Result<ReadBack> readBack(mongoc_client_t* client, const std::string& database, const std::string& collection,
                          bool asSet, const StopHook& stop, const DocumentVisitor& visit = {});

// Shows each document of a run of concatenated BSON documents (an archived
// collection member) to `visit`, in order; a document cut short by the end
// is an error.
Status forEachDocument(ByteSource& member, const StopHook& stop, const DocumentVisitor& visit);

// The sorted canonical digests of a run of concatenated BSON documents (an
// archived collection member).
Result<std::vector<std::string>> memberDigests(ByteSource& member, const StopHook& stop);

// SHA-256 of the document as a value: fields sorted by name at every level,
// types kept, so that two documents differing only in field order agree.
std::string canonicalDigest(const bson_t& document);

}  // namespace kelvane::backup
