#include "cli/quiet_flag.h"

namespace kelvane::cli {

CLI::Option* addQuietFlag(CLI::App& app, bool& quiet) {
  return app.add_flag("-q,--quiet", quiet, "print no progress, notes or summary, only errors, warnings and reports");
}

}  // namespace kelvane::cli
