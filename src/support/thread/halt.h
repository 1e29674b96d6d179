#pragma once

#include <optional>

#include "support/error/error.h"

namespace kelvane {

// Whether the threads of a pool are to stop, and the first failure among
// them: a failure stops them too, and later ones are dropped, as they most
// often follow from the first. Not locked: the owner keeps it under the
// mutex its threads wait on, so that the predicates of their waits read it.
class Halt {
 public:
  // Stops without a failure: the owner is done.
  void stop() { stopped_ = true; }
  // Keeps `error` unless a failure is kept already, and stops.
  void record(Error error);
  // Forgets the stop and the failure.
  void clear();

  bool stopped() const { return stopped_; }
  bool failed() const { return failure_.has_value(); }
  // The failure kept, or success.
  Status status() const;

 private:
  bool stopped_ = false;
  std::optional<Error> failure_;
};

}  // namespace kelvane
