/*
 * Turns a location given as text into a Place, choosing an S3 prefix or a local directory by
 * whether the text is an object URL. openPlace takes the whole location as the place;
 * locateArchive also splits off a last component that names an archive, and leaves fileName empty
 * when the argument is itself a directory or prefix.
 */
#include "backup/open_place.h"

#include <sys/stat.h>

#include <cerrno>

#include "backup/catalog/directory_place.h"
#include "backup/catalog/s3_place.h"
#include "objstore/object_url.h"
#include "support/error/os_error.h"

namespace kelvane::backup {

namespace {

// A prefix names a folder of keys; "s3://b/nightly" means "s3://b/nightly/",
// never every key that starts with "nightly".
Result<std::unique_ptr<Place>> openBucketPlace(std::string_view location, const PlaceOptions& options) {
  Result<objstore::ObjectUrl> url = objstore::parseObjectUrl(location);
  if (!url) return fail(url.error());
  if (!url->isPrefix()) url->key += '/';
  Result<std::unique_ptr<S3Place>> place = S3Place::open(std::move(*url), options);
  if (!place) return fail(place.error());
  return std::unique_ptr<Place>(std::move(*place));
}

// Only the bucket is checked here, by S3Place::open; a key that does not exist fails later, when
// the place opens it.
Result<ArchiveLocation> locateObject(std::string_view argument, const PlaceOptions& options) {
  Result<objstore::ObjectUrl> url = objstore::parseObjectUrl(argument);
  if (!url) return fail(url.error());
  const std::size_t slash = url->key.rfind('/');
  const std::string fileName = url->isPrefix() ? "" : url->key.substr(slash == std::string::npos ? 0 : slash + 1);
  // What remains is empty or ends in "/", as S3Place::open requires: "nightly/x.tar.gz" leaves
  // "nightly/", and "x.tar.gz" leaves "".
  url->key.resize(url->key.size() - fileName.size());
  Result<std::unique_ptr<S3Place>> place = S3Place::open(std::move(*url), options);
  if (!place) return fail(place.error());
  return ArchiveLocation{.place = std::move(*place), .fileName = fileName};
}

}  // namespace

Result<std::unique_ptr<Place>> openPlace(std::string_view location, const PlaceOptions& options) {
  // An unset variable in a scheduler's script gives "", which must not
  // become the working directory of whoever runs it.
  if (location.empty()) return fail("no place named: the location is empty");
  if (objstore::isObjectUrl(location)) return openBucketPlace(location, options);
  Result<std::unique_ptr<DirectoryPlace>> directory = DirectoryPlace::open(std::string(location));
  if (!directory) return fail(directory.error());
  return std::unique_ptr<Place>(std::move(*directory));
}

Result<ArchiveLocation> locateArchive(std::string_view argument, const PlaceOptions& options) {
  if (objstore::isObjectUrl(argument)) return locateObject(argument, options);
  const std::string path(argument);
  struct stat info {};
  // An empty path never reaches stat, so errno would be stale; ENOENT is given instead.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return fail(pathError(path, path.empty() ? ENOENT : errno));
  if (S_ISDIR(info.st_mode)) {
    Result<std::unique_ptr<Place>> place = openPlace(path);
    if (!place) return fail(place.error());
    return ArchiveLocation{.place = std::move(*place), .fileName = {}};
  }
  // Up to and with the last slash, so that "/a" is in "/".
  const std::size_t slash = path.rfind('/');
  // A bare file name gives "", which DirectoryPlace::open takes as the working directory;
  // openPlace would refuse it.
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  Result<std::unique_ptr<DirectoryPlace>> place = DirectoryPlace::open(directory);
  if (!place) return fail(place.error());
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  return ArchiveLocation{.place = std::move(*place), .fileName = path.substr(slash + 1)};
}

}  // namespace kelvane::backup
