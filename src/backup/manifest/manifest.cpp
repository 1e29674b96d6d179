#include "backup/manifest.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/text/quote.h"

namespace kelvane::backup {

const Sentinel kErrFormatVersion{"unsupported archive format version"};
const Sentinel kErrBadCollectionName{"manifest names an unusable collection"};

Status Manifest::check() const {
  if (formatVersion != kFormatVersion) {
    return fail(
        Error(kErrFormatVersion)
            .detail(fmt::format("archive is version {}, this build reads version {}", formatVersion, kFormatVersion)));
  }
  if (collections) {
    for (const CollectionEntry& entry : *collections) {
      if (Status usable = checkCollectionName(entry.name); !usable) return usable;
    }
  }
  // A view's name names its options member just as a collection's does.
  if (views) {
    for (const std::string& name : *views) {
      if (Status usable = checkCollectionName(name); !usable) return usable;
      // The restore creates views after collections: one name as both would
      // be loaded, then replaced by the view.
      if (collections && std::ranges::any_of(*collections, [&](const CollectionEntry& e) { return e.name == name; })) {
        return fail(Error(kErrBadCollectionName)
                        .detail(fmt::format("{} is listed both as a collection and as a view", quote(name))));
      }
    }
  }
  return {};
}

// A name becomes a member path (collections/NAME.bson), and restored archives
// may still be unpacked by hand with tar, so anything that could climb out of
// its folder is refused, and so is a zero byte, which would end the path early
// and name another collection's member.
Status checkCollectionName(std::string_view name) {
  if (name.empty()) return fail(Error(kErrBadCollectionName).detail("a collection entry has no name"));
  const bool unusable = name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos ||
                        name.find("..") != name.npos;
  if (unusable) return fail(Error(kErrBadCollectionName).detail(quote(name)));
  // The server's own collections are its bookkeeping, never a backup's to
  // replace.
  if (name.starts_with("system.")) {
    return fail(Error(kErrBadCollectionName).detail(fmt::format("{} is the server's own", quote(name))));
  }
  return {};
}

}  // namespace kelvane::backup
