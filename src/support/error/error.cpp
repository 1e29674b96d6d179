#include "support/error/error.h"

namespace kelvane {

Error::Error(const Sentinel& sentinel) : text_(sentinel.text()), wraps_(&sentinel) {}

bool Error::is(const Sentinel& sentinel) const { return wraps_ == &sentinel; }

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
  return error;
}

}  // namespace kelvane
