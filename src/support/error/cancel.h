#pragma once

#include <functional>

#include "support/error/error.h"

namespace kelvane {

extern const Sentinel kErrInterrupted;  // "interrupted"

// Asked between units of work; true once the run is to stop. An empty hook
// never stops.
using StopHook = std::function<bool()>;

// kErrInterrupted when `stop` says so, success otherwise.
Status checkStop(const StopHook& stop);

}  // namespace kelvane
