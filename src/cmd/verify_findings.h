#pragma once

#include <ostream>

#include "backup/verify.h"

// The lines of verify's report, which drill prints around its own.
namespace kelvane::cmd {

// The archive's integrity and the key: fingerprints, and whether they match.
void printKeyFindings(std::ostream& out, const backup::VerifyReport& report);

// The live probe. `searched` says whether the probe looked through a
// database, so that finding nothing there reads as "skipped" rather than
// saying nothing.
void printProbeFinding(std::ostream& out, const backup::VerifyReport& report, bool searched);

}  // namespace kelvane::cmd
