/*
 * Keeps the first error recorded and reports it through status until clear forgets it.
 */
#include "support/thread/halt.h"

namespace kelvane {

void Halt::record(Error error) {
  if (!failure_) failure_ = std::move(error);
  stopped_ = true;
}

void Halt::clear() {
  stopped_ = false;
  failure_.reset();
}

Status Halt::status() const {
  if (failure_) return fail(*failure_);
  return {};
}

}  // namespace kelvane
