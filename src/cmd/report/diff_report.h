#pragma once

#include <string>

#include "backup/diff.h"
#include "backup/manifest.h"
#include "cmd/report/json_document.h"
#include "support/error/error.h"

namespace kelvane::cmd {

// One side of what diff compared: the ARCHIVE argument as given, and its
// manifest once the archive passed its checks (null before, or when it did
// not).
struct DiffSide {
  std::string archive;
  const backup::Manifest* manifest = nullptr;
};

// What diff found, or how far it got: the comparison is null when it was
// not made, and then `status` is why.
struct DiffSummary {
  DiffSide a;
  DiffSide b;
  const backup::ArchiveDiff* diff = nullptr;
  Status status{};
};

// The document of docs/json-output.md's `diff --json`.
Json diffJson(const DiffSummary& summary);

// "added", "removed" or "changed".
std::string changeName(backup::Change change);

}  // namespace kelvane::cmd
