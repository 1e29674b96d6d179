#pragma once

#include <chrono>
#include <string>

#include "backup/place.h"
#include "cmd/report/json_document.h"

// The rows list and prune share in their documents.
namespace kelvane::cmd {

// A file of an archive directory; a ".partial" adds when it was last
// written to.
Json archiveFileJson(const backup::ArchiveFile& file, std::chrono::sys_seconds now, bool partial);

// A moment as RFC 3339 in UTC: "2026-12-31T02:00:00Z".
std::string utcRfc3339(std::chrono::sys_seconds moment);

}  // namespace kelvane::cmd
