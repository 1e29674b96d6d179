#pragma once

#include <string>
#include <string_view>

#include "support/error/error.h"

// What the archive's writer and reader share: the members' names and the
// sentinels both faces raise. The writer is archive_writer.h, the reader
// archive_reader.h.
namespace kelvane::backup {

extern const Sentinel kErrChecksum;         // "archive member failed its checksum"
extern const Sentinel kErrWouldNotRestore;  // "archive would not restore"
extern const Sentinel kErrArchiveChanged;   // "archive changed since it was checked"

std::string collectionMember(std::string_view name);  // "collections/<name>.bson"
std::string indexMember(std::string_view name);       // "indexes/<name>.json"
std::string optionsMember(std::string_view name);     // "options/<name>.json"

}  // namespace kelvane::backup
