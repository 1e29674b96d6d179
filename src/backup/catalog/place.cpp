/*
 * Holds what the kinds of place share: the sentinels their errors are matched by, the order of a
 * listing, and the error for a name already taken.
 */
#include "backup/place.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "support/text/quote.h"

namespace kelvane::backup {

const Sentinel kErrNoSuchPlace{"no such place"};
const Sentinel kErrArchiveExists{"archive already exists"};
const Sentinel kErrNoSuchArchive{"no such archive"};
const Sentinel kErrArchiveReplaced{"archive replaced since it was listed"};

void sortNewestFirst(ArchiveListing& listing) {
  const auto newerFirst = [](const ArchiveFile& a, const ArchiveFile& b) {
    // The operands are swapped to sort descending; archives of the same time fall back to file
    // name, also descending, so the order does not depend on the listing's.
    return std::tie(b.name.time, b.fileName) < std::tie(a.name.time, a.fileName);
  };
  std::ranges::sort(listing.archives, newerFirst);
  std::ranges::sort(listing.partials, newerFirst);
}

Error archiveExistsError(std::string_view shown) {
  return Error(kErrArchiveExists)
      .rewritten(fmt::format(
          "archive {} already exists: a backup of the same database made it in the same second, and it is kept",
          quote(shown)));
}

}  // namespace kelvane::backup
