/*
 * Errors are never changed in place: each wrapper builds a new text and carries the sentinel
 * pointer and the shared cause along.
 */
#include "support/error/error.h"

namespace kelvane {

Error::Error(const Sentinel& sentinel) : text_(sentinel.text()), wraps_(&sentinel) {}

bool Error::is(const Sentinel& sentinel) const {
  return wraps_ == &sentinel || (cause_ != nullptr && cause_->is(sentinel));
}

Error Error::context(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += text_;
  return rewritten(std::move(text));
}

Error Error::detail(std::string_view detail) const {
  std::string text = text_;
  text += ": ";
  text += detail;
  return rewritten(std::move(text));
}

Error Error::rewritten(std::string text) const {
  Error error(std::move(text));
  error.wraps_ = wraps_;
  error.cause_ = cause_;
  return error;
}

Error Error::withCause(Error cause) const {
  std::string text = text_;
  text += "; ";
  text += cause.text_;
  Error joined = rewritten(std::move(text));
  // If A holds B, adding C gives A holding a copy of B that holds C, so is() finds all three. B
  // itself stays unchanged, as other errors may share it.
  joined.cause_ =
      std::make_shared<const Error>(cause_ != nullptr ? cause_->withCause(std::move(cause)) : std::move(cause));
  return joined;
}

}  // namespace kelvane
