/*
 * Reads an open descriptor, which the object closes on destruction, either one chunk at a time or
 * from the current offset to the end. Both ways move the same position, so readAll returns only
 * what earlier reads left.
 */
#include <sys/stat.h>
#include <unistd.h>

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
  std::vector<std::uint8_t> all;
  struct stat info {};
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (::fstat(fd_, &info) == 0 && position >= 0 && info.st_size > position) {
    all.reserve(static_cast<std::size_t>(info.st_size - position));
  }
  std::size_t filled = 0;
  for (;;) {
    // Keeps at least 64 KiB free before each read, so that a count of 0 means the end and not a
    // full buffer: with 100 KiB filled of 120, the vector grows to at least 164.
    if (all.size() - filled < 64 * 1024) all.resize(std::max(all.capacity(), filled + 64 * 1024));
    const Result<std::size_t> got = read(std::span(all.data() + filled, all.size() - filled));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  all.resize(filled);
  return all;
}

}  // namespace kelvane::backup
