#pragma once

#include <string_view>

#include "backup/drill.h"
#include "backup/manifest.h"
#include "cmd/report/json_document.h"

namespace kelvane::cmd {

// What a drill found: verify's findings, the restore with its duration, and
// how each collection came back.
Json drillJson(std::string_view archive, const backup::Manifest& manifest, const backup::DrillReport& report);

}  // namespace kelvane::cmd
