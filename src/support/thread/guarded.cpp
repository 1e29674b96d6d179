/*
 * Sorts the exception being handled by rethrowing it, and falls back to a simpler error when
 * building a fuller one throws.
 */
#include "support/thread/guarded.h"

#include <fmt/format.h>

namespace kelvane {

const Sentinel kErrOutOfMemory("out of memory");

Error currentException() noexcept {
  try {
    // With no exception being handled, this rethrow would end the process.
    throw;
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    // Describing another exception takes memory, which may be what ran out.
    try {
      try {
        throw;
      } catch (const std::exception& e) {
        return Error(fmt::format("unexpected failure: {}", e.what()));
      } catch (...) {
        return Error("unexpected failure: an exception of unknown type");
      }
    } catch (...) {
      return kErrOutOfMemory;
    }
  }
}

Error currentException(std::string_view context) noexcept {
  Error error = currentException();
  try {
    return error.context(context);
  } catch (...) {
    // Adding the context threw, so the error goes back without relying on it.
    return error;
  }
}

}  // namespace kelvane
