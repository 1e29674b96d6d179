#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>

namespace kelvane::backup {

// The documents a find asks for in each reply. A server answers with as many
// as the batch size allows, and FerretDB, unlike MongoDB, stops at no 16 MiB:
// forty documents of 16 MiB in one reply are more than the client library
// takes in one message (48,000,000 bytes), and the read fails. Batches are
// bounded by the collection's average document, so that each reply holds
// about kReplyBytes; 0 leaves the size to the server, as when nothing is
// known of the collection. 4 MiB rather than MongoDB's 16: the backups of
// 200,000 small and 12,000 larger documents took the same time at 4, 8 and
// 16 MiB, and peaked at 127, 135 and 160 MiB, for a reply is held more than
// once while it is read.
inline constexpr std::int64_t kReplyBytes = 4 << 20;

// The batch for documents of `averageBytes` on average (0 when unknown).
std::int32_t batchSizeFor(std::int64_t averageBytes);
// The next smaller batch after a reply too large for one message, from
// `batchSize` (0: the server's own); 0 once a batch of one was too large.
std::int32_t smallerBatch(std::int32_t batchSize);

// The average size of the collection's documents as its collStats reports
// it; 0 when the server does not say (or the user may not ask).
std::int64_t averageDocumentBytes(mongoc_database_t* database, const std::string& name);

}  // namespace kelvane::backup
