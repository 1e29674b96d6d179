#include "backup/manifest.h"

#include <fmt/format.h>

#include "support/quote.h"

namespace kelvane::backup {

const Sentinel ErrFormatVersion{"unsupported archive format version"};
const Sentinel ErrBadCollectionName{"manifest names an unusable collection"};

Status Manifest::Check() const {
  if (FormatVersion != kFormatVersion) {
    return fail(Error(ErrFormatVersion)
                    .detail(fmt::format("archive is version {}, this build reads version {}",
                                        FormatVersion, kFormatVersion)));
  }
  if (!Collections) return {};
  for (const CollectionEntry& entry : *Collections) {
    if (Status usable = checkCollectionName(entry.Name); !usable) return usable;
  }
  return {};
}

// A name becomes a member path inside the extraction directory, so anything
// that could climb out of collections/ or indexes/ is refused.
Status checkCollectionName(std::string_view name) {
  if (name.empty()) return fail(Error(ErrBadCollectionName).detail("a collection entry has no name"));
  const bool unusable = name == "." || name == ".." || name.find_first_of("/\\") != name.npos ||
                        name.find("..") != name.npos;
  if (unusable) return fail(Error(ErrBadCollectionName).detail(quote(name)));
  return {};
}

}  // namespace kelvane::backup
