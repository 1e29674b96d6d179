#include "support/io/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/error/os_error.h"
#include "support/io/fd_sink.h"

namespace kelvane {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr std::size_t kCopyChunk = 1 << 20;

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
  std::string pattern = (dir / "kelvane-XXXXXX").native();
  file = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(osError("create", pattern, errno));
  if (::unlink(pattern.c_str()) != 0) return fail(osError("unlink", pattern, errno));
  return file;
}

Result<UniqueFd> spoolToUnnamedFile(ByteSource& in, const std::filesystem::path& dir, const StopHook& stop) {
  Result<UniqueFd> file = createUnnamedFile(dir);
  if (!file) return fail(file.error());
  FdSink out(file->get(), "temporary file in " + dir.native());
  std::vector<std::uint8_t> chunk(kCopyChunk);
  for (;;) {
    if (Status go = checkStop(stop); !go) return fail(go.error());
    const Result<std::size_t> got = in.read(chunk);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (Status s = out.write(std::span(chunk.data(), *got)); !s) return fail(s.error());
  }
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return fail(osError("seek", "temporary file in " + dir.native(), errno));
  return file;
}

}  // namespace kelvane
