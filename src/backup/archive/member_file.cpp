/*
 * Reads an open descriptor, in pieces or to its end, and closes it on destruction. readAll goes
 * through read, so both move the same file offset and report errors alike.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "backup/archive.h"
#include "support/os_error.h"

namespace kelvane::backup {

MemberFile::~MemberFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> MemberFile::read(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(osError("read", path_, errno));
  }
}

Result<std::vector<std::uint8_t>> MemberFile::readAll() {
  // Sized once from the file's length, so that a collection of some
  // gigabytes is not held twice while a growing buffer moves.
  std::vector<std::uint8_t> all;
  struct stat info {};
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  // Only the rest counts: a 100-byte file already read to 40 needs 60. Where this fails, the
  // buffer starts empty and the probe below fills it.
  if (::fstat(fd_, &info) == 0 && position >= 0 && info.st_size > position) {
    all.resize(static_cast<std::size_t>(info.st_size - position));
  }
  std::size_t filled = 0;
  for (;;) {
    // A full buffer does not prove the end, as the file may have grown; the probe asks without
    // enlarging the vector.
    if (filled == all.size()) {
      std::array<std::uint8_t, 16 * 1024> probe;
      const Result<std::size_t> got = read(probe);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      all.insert(all.end(), probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(*got));
      filled = all.size();
      continue;
    }
    const Result<std::size_t> got = read(std::span(all.data() + filled, all.size() - filled));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  // A file that shrank leaves unfilled bytes to cut off.
  all.resize(filled);
  return all;
}

}  // namespace kelvane::backup
