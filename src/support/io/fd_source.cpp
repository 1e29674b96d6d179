#include "support/io/fd_source.h"

#include <unistd.h>

#include <cerrno>

#include "support/error/os_error.h"

namespace kelvane {

Result<std::size_t> FdSource::read(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t got = ::read(fd_, into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(osError("read", name_, errno));
  }
}

}  // namespace kelvane
