#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/place.h"
#include "support/error/error.h"

// The places that a location or an archive argument names, and the kind of
// place each is: above the places themselves, which stand on backup/place.h.
namespace kelvane::backup {

// The place `location` names: "s3://BUCKET/PREFIX/" for a prefix of a bucket
// in object storage (objstore/, its settings from the environment), any
// other text a directory's path. An empty location is refused, never taken
// for the working directory.
Result<std::unique_ptr<Place>> openPlace(std::string_view location, const PlaceOptions& options = {});

// What an archive argument names: an archive in a place, or a place itself,
// whose newest archive is meant.
struct ArchiveLocation {
  std::unique_ptr<Place> place;
  std::string fileName;  // empty when the argument names the place itself
};

// For a path: a directory is a place; any other path is the file of that
// name in the directory that holds it. A path that names nothing is an
// error of the path ("x: No such file or directory"). For an s3:// URL: a
// key that is empty or ends in "/" is a place, any other the object of that
// name under the prefix before its last "/".
Result<ArchiveLocation> locateArchive(std::string_view argument, const PlaceOptions& options = {});

}  // namespace kelvane::backup
