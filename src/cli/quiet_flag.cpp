/*
 * Binds -q and --quiet to the caller's `quiet`, which must stay alive until parsing is done,
 * because CLI11 keeps a reference and writes through it.
 */
#include "cli/quiet_flag.h"

namespace kelvane::cli {

CLI::Option* addQuietFlag(CLI::App& app, bool& quiet) {
  // docs/guide/backing-up.md, on quiet runs, gives these same words.
  return app.add_flag(
      "-q,--quiet", quiet,
      "on success print nothing but a warning of a risk you chose (no key recorded, a key mismatch "
      "passed over, a world-readable key file); on failure, the errors and verify's or drill's "
      "report; inspect, list without --max-age, prune --dry-run and restore --dry-run still print their report");
}

}  // namespace kelvane::cli
