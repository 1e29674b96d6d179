#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::objstore {

// The settings of one section of an AWS shared file, by name. A nested block
// ("s3 =" followed by indented lines) gives names such as "s3.endpoint_url".
using ProfileSettings = std::map<std::string, std::string, std::less<>>;

// The sections of an AWS shared credentials or config file, by the name in
// brackets ("default", "profile work"). Comments start with "#" or ";";
// a later section or setting of the same name adds to or replaces an
// earlier one, as the AWS command line reads them.
using SharedFile = std::map<std::string, ProfileSettings, std::less<>>;

SharedFile parseSharedFile(std::string_view text);

// The file at `path` parsed; nothing when there is no such file, an error
// naming the path when it cannot be read.
Result<std::optional<SharedFile>> readSharedFile(const std::string& path);

}  // namespace kelvane::objstore
