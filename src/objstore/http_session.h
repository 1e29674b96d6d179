#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objstore/settings.h"
#include "support/error/cancel.h"
#include "support/error/error.h"

typedef void CURL;  // NOLINT(modernize-use-using): libcurl's own declaration

namespace kelvane::objstore {

// A transfer that failed on the way (a connection refused or reset, a
// timeout, a stall) and may well succeed when tried again.
extern const Sentinel kErrTransient;  // "transfer failed"

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST or DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::span<const std::uint8_t> body{};
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::vector<std::uint8_t> body;

  // The value of the header `name` (lower case), or "" when it is absent.
  std::string header(std::string_view name) const;
  std::string_view bodyText() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};  // NOLINT: bytes read as text
  }
};

// One libcurl handle that signs every request with SigV4 and keeps its
// connection for the next. TLS peers are always verified (against the
// settings' CA bundle, when one is given); redirects are not followed, and
// only http and https are spoken. A connection that moves no byte for 30
// seconds is given up as a stall. Not for use from two threads at once.
class HttpSession {
 public:
  explicit HttpSession(const Settings& settings);
  ~HttpSession();
  HttpSession(HttpSession&& other) noexcept;
  HttpSession& operator=(HttpSession&& other) noexcept;

  // Sends `request` and reads the whole reply, whatever its status. Fails
  // with kErrTransient for a transfer that broke, kErrInterrupted when
  // `stop` says so mid-transfer, and a plain error for the rest (a TLS
  // certificate refused, say).
  Result<HttpResponse> perform(const HttpRequest& request, const StopHook& stop);

 private:
  CURL* curl_ = nullptr;
  std::string signing_;  // "aws:amz:REGION:s3"
  std::string accessKeyId_;
  std::string secretAccessKey_;
  std::string caBundle_;
};

}  // namespace kelvane::objstore
