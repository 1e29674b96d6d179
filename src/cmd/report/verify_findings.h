#pragma once

#include <ostream>
#include <string>

#include "backup/verify.h"

// The lines of verify's report, which drill prints around its own.
namespace kelvane::cmd {

// The archive's integrity and the key: fingerprints, and whether they match.
void printKeyFindings(std::ostream& out, const backup::VerifyReport& report);

// Where the live probe ran: whether a database was connected at all, its
// name, and the name of the one the archive came from.
struct ProbeSetting {
  bool connected = false;
  std::string database;
  std::string archiveDatabase;
};

// The live probe. `searched` says whether the probe looked through a
// database, so that finding nothing there reads as "skipped" rather than
// saying nothing; `setting`, when given, says why it did not look, and that
// a probe failed against a database of another name than the archive's.
void printProbeFinding(std::ostream& out, const backup::VerifyReport& report, bool searched,
                       const ProbeSetting& setting = {});

}  // namespace kelvane::cmd
