#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane {

// A fixed error value that callers recognise through any number of wrappings.
// Sentinels are compared by identity, never by text, so define each one once.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The one error type of the program: the full text a user reads, the
// sentinel it wraps, if any, and the error it holds as its cause, if any.
class Error {
 public:
  // A plain error whose text is exactly `text`.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel itself, unwrapped.
  Error(const Sentinel& sentinel);  // NOLINT: a sentinel is an error

  const std::string& text() const { return text_; }

  // True when this error, or its cause, is or wraps `sentinel`.
  bool is(const Sentinel& sentinel) const;
  // The second error this one holds, or null.
  const Error* cause() const { return cause_.get(); }

  // "context: <this text>", still recognisable as whatever this wraps.
  Error context(std::string_view context) const;
  // "<this text>: detail", for messages that name the sentinel first.
  Error detail(std::string_view detail) const;
  // An error with a text of the caller's making that keeps wrapping what this
  // one wraps (for formats where the wrapped text sits mid-message).
  Error rewritten(std::string text) const;
  // "<this text>; <cause's text>", for a second failure that came of the
  // first or after it: each keeps its sentinel, so that neither hides the
  // other. A cause already held stays, with `cause` after it.
  Error withCause(Error cause) const;

 private:
  std::string text_;
  // Held without allocating, so that an error can be made when memory has
  // run out: kErrOutOfMemory's text is short enough to sit in the string.
  const Sentinel* wraps_ = nullptr;
  // Shared, so that copying an error stays cheap; never changed once made.
  std::shared_ptr<const Error> cause_;
};

// A value or the error that stands in its place. [[nodiscard]], so that an
// ignored failure is a compiler warning (and an error in the test build).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT: implicit by design
};

// Success, or the error that stands in its place.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> other) : std::expected<void, Error>(std::move(other)) {}  // NOLINT
};

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Sentinel& sentinel) { return std::unexpected(Error(sentinel)); }

}  // namespace kelvane
