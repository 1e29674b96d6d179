#pragma once

#include <exception>
#include <functional>
#include <new>
#include <string_view>

#include "support/error/error.h"

namespace kelvane {

extern const Sentinel kErrOutOfMemory;  // "out of memory"

// The error that stands for the exception being handled: kErrOutOfMemory for
// std::bad_alloc, the exception's own text for any other std::exception.
// Call only inside a catch block. Made without allocating when memory has
// run out, so that it cannot throw from the handler that holds an
// exception at a thread's or a component's edge.
Error currentException() noexcept;
// The same with `context` before its text, memory allowing.
Error currentException(std::string_view context) noexcept;

// Runs `work`, whose failure comes back as an error whether it returns one or
// throws: the way to hold an exception at a component's boundary, so that it
// ends a run as any other failure does instead of ending the process.
template <typename Work>
Status guarded(Work&& work) noexcept {
  try {
    return std::invoke(work);
  } catch (...) {
    return fail(currentException());
  }
}

// The same, with an exception's error given `context` (what was being done);
// the errors `work` returns carry their own.
template <typename Work>
Status guarded(std::string_view context, Work&& work) noexcept {
  try {
    return std::invoke(work);
  } catch (...) {
    return fail(currentException(context));
  }
}

}  // namespace kelvane
