#pragma once

#include "backup/manifest.h"
#include "cmd/report/json_document.h"

namespace kelvane::cmd {

// The manifest's fields under manifest.json's own keys.
Json manifestJson(const backup::Manifest& manifest);

// A cluster time as {"t": …, "i": …}.
Json clusterTimeJson(const backup::ClusterTime& time);

}  // namespace kelvane::cmd
