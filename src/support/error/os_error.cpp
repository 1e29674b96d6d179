/*
 * Formats an errno value the caller passes in, which must be saved before another call can
 * overwrite it.
 */
#include "support/error/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace kelvane {

Error osError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

Error pathError(std::string_view path, int errnum) { return Error(fmt::format("{}: {}", path, std::strerror(errnum))); }

}  // namespace kelvane
