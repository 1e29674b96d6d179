#pragma once

#include <string_view>

#include "backup/manifest.h"
#include "cmd/report/json_document.h"

namespace kelvane::cmd {

// What inspect read: the archive's path and its manifest.
Json inspectJson(std::string_view archive, const backup::Manifest& manifest);

}  // namespace kelvane::cmd
