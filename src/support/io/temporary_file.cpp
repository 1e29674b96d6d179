/*
 * Picks the directory for temporary files from the environment and opens files there that have no
 * name. Creation first asks the kernel for an unnamed file and otherwise makes a named one and
 * unlinks it before handing it out.
 */
#include "support/io/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/error/os_error.h"

namespace kelvane {
namespace {

constexpr mode_t kFileMode = 0600;

}  // namespace

std::filesystem::path systemTemporaryDirectory() {
  for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

Result<UniqueFd> createUnnamedFile(const std::filesystem::path& dir) {
  UniqueFd file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode));
  if (file.get() >= 0) return file;
  // Some file systems have no unnamed files; a named one unlinked at once
  // comes closest.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(osError("open", dir.native(), errno));
  // mkostemp writes the name it chose over the X's, so the pattern must be a mutable string that
  // unlink can then use.
  std::string pattern = (dir / "kelvane-XXXXXX").native();
  file = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(osError("create", pattern, errno));
  if (::unlink(pattern.c_str()) != 0) return fail(osError("unlink", pattern, errno));
  return file;
}

}  // namespace kelvane
