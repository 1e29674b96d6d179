#include "support/thread/guarded.h"

#include <fmt/format.h>

namespace kelvane {

const Sentinel kErrOutOfMemory("out of memory");

Error currentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (const std::exception& e) {
    return Error(fmt::format("unexpected failure: {}", e.what()));
  } catch (...) {
    return Error("unexpected failure: an exception of unknown type");
  }
}

}  // namespace kelvane
