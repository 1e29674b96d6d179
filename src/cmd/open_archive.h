#pragma once

#include <string>

#include "backup/archive.h"
#include "cmd/interrupt.h"
#include "support/error.h"

namespace kelvane::cmd {

// Opens an archive for a command: stopped by an interrupt, its extraction
// directory held in `scratch` so that an interrupt removes it too.
Result<backup::Reader> openArchive(const std::string& path, ScratchList& scratch);

}  // namespace kelvane::cmd
