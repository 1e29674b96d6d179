#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "backup/manifest.h"

namespace kelvane::cmd {

// The report inspect prints: provenance lines, totals and the collection
// table. Write errors are ignored.
void renderManifest(std::ostream& out, const backup::Manifest& manifest);

}  // namespace kelvane::cmd
