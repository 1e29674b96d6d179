#pragma once

#include <string_view>

#include "backup/manifest.h"
#include "backup/verify.h"
#include "cmd/report/json_document.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// What verify found about one archive. `searched` says whether the probe
// looked through a database.
Json verifyJson(std::string_view archive, const backup::Manifest& manifest, const backup::VerifyReport& report,
                bool searched);

// The document for an archive that could not be opened: the integrity
// finding failed with `error`, nothing else judged.
Json unreadableArchiveJson(std::string_view archive, const Error& error);

}  // namespace kelvane::cmd
