#pragma once

#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::objstore {

// "s3://", which marks a place in object storage wherever a place is given.
inline constexpr std::string_view kUrlScheme = "s3://";

// True when `text` names a place in object storage rather than a path.
bool isObjectUrl(std::string_view text);

// "s3://BUCKET/KEY": an object when the key is a name, a prefix when it is
// empty or ends in "/".
struct ObjectUrl {
  std::string bucket;
  std::string key;

  bool isPrefix() const { return key.empty() || key.ends_with('/'); }
  // "s3://BUCKET/KEY", the form every message uses.
  std::string text() const;
  // The object `name` under this prefix.
  ObjectUrl child(std::string_view name) const;
};

// The bucket and key of an s3:// URL; fails for a bucket name that S3 would
// refuse, which also keeps it safe in a host name, and for a key longer than
// S3 takes.
Result<ObjectUrl> parseObjectUrl(std::string_view text);

}  // namespace kelvane::objstore
