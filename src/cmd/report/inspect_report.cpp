/*
 * Wraps an archive's path and manifest in a versioned document, without a verdict or an error key.
 */
#include "cmd/report/inspect_report.h"

#include "cmd/report/manifest_json.h"

namespace kelvane::cmd {

Json inspectJson(std::string_view archive, const backup::Manifest& manifest) {
  Json out = newJsonDocument();
  out["archive"] = archive;
  out["manifest"] = manifestJson(manifest);
  return out;
}

}  // namespace kelvane::cmd
