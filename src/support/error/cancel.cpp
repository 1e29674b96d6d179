/*
 * Turns a caller's stop hook into an error recognisable by identity.
 */
#include "support/error/cancel.h"

namespace kelvane {

const Sentinel kErrInterrupted{"interrupted"};

Status checkStop(const StopHook& stop) {
  if (stop && stop()) return fail(kErrInterrupted);
  return {};
}

}  // namespace kelvane
