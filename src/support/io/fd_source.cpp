/*
 * Makes one successful read per call, retrying when a signal interrupts it, so short counts are
 * normal.
 */
#include "support/io/fd_source.h"

#include <unistd.h>

#include <cerrno>

#include "support/error/os_error.h"

namespace kelvane {

Result<std::size_t> FdSource::read(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t got =
        at_ ? ::pread(fd_, into.data(), into.size(), static_cast<off_t>(*at_)) : ::read(fd_, into.data(), into.size());
    if (got >= 0) {
      // Advances by what arrived: 100 bytes of 4096 asked moves 100.
      if (at_) *at_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) return fail(osError("read", name_, errno));
  }
}

}  // namespace kelvane
