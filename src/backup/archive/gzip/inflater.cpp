/*
 * Chooses the inflate library by build flag: with KELVANE_HAVE_ISAL both backends can be made and
 * ISA-L is the default, otherwise only zlib.
 */
#include "backup/archive/gzip/inflater.h"

namespace kelvane::backup {

InflateBackend defaultInflateBackend() {
#ifdef KELVANE_HAVE_ISAL
  return InflateBackend::kIsal;
#else
  return InflateBackend::kZlib;
#endif
}

bool hasInflateBackend(InflateBackend backend) {
#ifdef KELVANE_HAVE_ISAL
  (void)backend;
  return true;
#else
  return backend == InflateBackend::kZlib;
#endif
}

Result<std::unique_ptr<Inflater>> makeInflater(InflateBackend backend) {
  switch (backend) {
    case InflateBackend::kZlib:
      return makeZlibInflater();
    case InflateBackend::kIsal:
#ifdef KELVANE_HAVE_ISAL
      return makeIsalInflater();
#else
      // Leaves the switch for the error below, so the caller gets a failure, not zlib in its
      // place.
      break;
#endif
  }
  return fail("this build has no ISA-L inflate");
}

}  // namespace kelvane::backup
