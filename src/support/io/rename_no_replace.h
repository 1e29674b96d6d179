#pragma once

#include <string>

#include "support/error/error.h"

namespace kelvane {

extern const Sentinel kErrNameTaken;  // "file exists"

// Gives `from` the name `to` only when nothing holds that name yet, in one
// step the kernel takes: of two processes naming a file `to` at once, one
// wins and the other finds the name taken (kErrNameTaken), and a file
// already there is never replaced. On any failure `from` stays as it was.
Status renameNoReplace(const std::string& from, const std::string& to);

// The same through link and unlink, for file systems without that rename:
// a link to a taken name fails just as well.
Status linkThenUnlink(const std::string& from, const std::string& to);

}  // namespace kelvane
