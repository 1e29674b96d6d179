#include "support/io/rename_no_replace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "support/error/os_error.h"

namespace kelvane {

const Sentinel kErrNameTaken{"file exists"};

namespace {

Status renameFailure(const std::string& to, int cause) {
  if (cause == EEXIST) return fail(Error(kErrNameTaken).context(to));
  return fail(osError("rename to", to, cause));
}

}  // namespace

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int cause = errno;
  // The kernel or the file system has no such rename; the name is not taken.
  if (cause == EINVAL || cause == ENOSYS || cause == ENOTSUP) return linkThenUnlink(from, to);
  return renameFailure(to, cause);
}

Status linkThenUnlink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return renameFailure(to, errno);
  // The file is under its new name whatever happens to the old one, which the
  // caller's clean-up removes if this does not.
  (void)::unlink(from.c_str());
  return {};
}

}  // namespace kelvane
