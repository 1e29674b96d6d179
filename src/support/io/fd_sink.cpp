#include "support/io/fd_sink.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "support/error/os_error.h"

namespace kelvane {

Status FdSink::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(osError("write", name_, errno));
    // A write that takes nothing and reports no error would be asked again
    // forever.
    if (written == 0) return fail(fmt::format("write {}: no byte was taken", name_));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kelvane
