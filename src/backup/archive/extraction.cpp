#include "backup/archive/extraction.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "support/os_error.h"

namespace kelvane::backup {
namespace {

constexpr int kAttempts = 10000;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

constexpr int kRemovalDescriptors = 16;

UniqueFd openDirectory(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A path the kernel takes whole; anything longer could be created through
// descriptors but never removed by name again.
bool fitsPathMax(const std::filesystem::path& path) { return path.native().size() < PATH_MAX; }

// nftw calls back without a context; the walk runs on one thread.
thread_local std::string removalFailedAt;
thread_local int removalErrno = 0;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (::remove(path) == 0 || errno == ENOENT) return 0;
  removalErrno = errno;
  removalFailedAt = path;
  return 1;
}

// The system's directory for temporary files, looked up as the standard
// library does, except that a variable set to nothing is passed over, as
// mktemp passes it over, rather than naming no directory at all.
std::filesystem::path systemTemporaryDirectory() {
  for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

}  // namespace

Result<std::filesystem::path> createExtractionDirectory() {
  std::random_device random;
  return createExtractionDirectory(systemTemporaryDirectory(),
                                   [&random] { return static_cast<std::uint32_t>(random()); });
}

Result<std::filesystem::path> createExtractionDirectory(const std::filesystem::path& parent,
                                                        const std::function<std::uint32_t()>& draw) {
  // mkdir fails on a name that exists, so a clash is seen atomically.
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    candidate = (parent / ("kelvane-restore-" + std::to_string(draw()))).lexically_normal();
    if (::mkdir(candidate.c_str(), kDirectoryMode) == 0) return candidate;
    if (errno != EEXIST) break;
  }
  return fail(osError("mkdir", candidate.native(), errno));
}

Status removeTree(const std::filesystem::path& dir) {
  removalErrno = 0;
  const int walked = ::nftw(dir.c_str(), removeEntry, kRemovalDescriptors, FTW_DEPTH | FTW_PHYS);
  if (walked == 0) return {};
  if (walked < 0) {
    if (errno == ENOENT) return {};
    return fail(osError("remove", dir.native(), errno));
  }
  return fail(osError("remove", removalFailedAt, removalErrno));
}

Result<ExtractionTree> ExtractionTree::open(const std::filesystem::path& root) {
  UniqueFd fd = openDirectory(AT_FDCWD, root.c_str());
  if (fd.get() < 0) return fail(osError("open", root.native(), errno));
  return ExtractionTree(root, std::move(fd));
}

Result<UniqueFd> ExtractionTree::makeParents(const std::filesystem::path& target) const {
  if (!fitsPathMax(target.parent_path())) return fail(osError("mkdir", target.parent_path().native(), ENAMETOOLONG));
  const std::filesystem::path relative = target.lexically_relative(root_);
  UniqueFd current = openDirectory(fd_.get(), ".");
  std::filesystem::path reached = root_;
  for (const std::filesystem::path& element : relative.parent_path()) {
    reached /= element;
    if (::mkdirat(current.get(), element.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return fail(osError("mkdir", reached.native(), errno));
    }
    UniqueFd next = openDirectory(current.get(), element.c_str());
    if (next.get() < 0) return fail(osError("mkdir", reached.native(), errno));
    current = std::move(next);
  }
  return current;
}

Result<UniqueFd> ExtractionTree::createFile(const UniqueFd& parent, const std::filesystem::path& target) const {
  if (!fitsPathMax(target)) return fail(osError("open", target.native(), ENAMETOOLONG));
  const std::filesystem::path leaf = target.filename();
  UniqueFd file(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (file.get() < 0) return fail(osError("open", target.native(), errno));
  return file;
}

}  // namespace kelvane::backup
