/*
 * Runs one signed HTTP request at a time on a libcurl handle that is kept between requests.
 * perform resets the handle, sets its options again and blocks in curl_easy_perform, while the
 * callbacks work on a Transfer on its stack: onRead feeds an upload, onHeader and onBody collect
 * the reply, and onProgress asks the stop hook. Afterwards the curl code is sorted into an
 * interruption, a failure worth retrying or a final one. An HTTP error status is none of these and
 * comes back as an ordinary response.
 */
#include "objstore/http_session.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kelvane::objstore {

const Sentinel kErrTransient{"transfer failed"};

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kStallSeconds = 30;
constexpr std::uint64_t kMostReserved = std::uint64_t{64} << 20;

// Sessions may be created on several threads; call_once makes the later ones wait until the global
// setup has finished.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Failures on the way, which a new attempt can get past; the rest (a
// certificate refused, a malformed URL) would fail the same way again.
bool transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// What the callbacks share during one perform. The request and the stop hook are borrowed, so both
// must stay alive until curl_easy_perform returns.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::size_t sent = 0;
  HttpResponse response;
  const StopHook* stop = nullptr;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::vector<std::uint8_t>& body = transfer->response.body;
  // One allocation for a reply of a stated length (a ranged read's piece),
  // rather than doubling up to it and copying on the way; the bound keeps a
  // header from asking for much.
  if (body.empty()) {
    const std::string stated = transfer->response.header("content-length");
    // A missing length counts as 0, and reserving 0 does nothing. Above 64 MiB nothing is reserved
    // either, and the body grows as it arrives.
    const std::uint64_t length = stated.empty() ? 0 : std::strtoull(stated.c_str(), nullptr, 10);
    if (length <= kMostReserved) body.reserve(static_cast<std::size_t>(length));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  body.insert(body.end(), bytes, bytes + size * count);
  // Any other count than the one handed in would make curl end the transfer with a write error;
  // onHeader follows the same rule.
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each status line (a 100 Continue, then the reply) starts a new set.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    return size * count;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // Servers differ in the case they send, and HttpResponse::header compares exactly, so "ETag" is
  // stored as "etag".
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  transfer->response.headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

// Copies the next stretch of the request body and remembers how far it got. With a 100-byte body
// and room for 64, the calls return 64, 36 and then 0, which tells curl the body has ended.
std::size_t onRead(char* into, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::span<const std::uint8_t> body = transfer->request->body;
  const std::size_t n = std::min(size * count, body.size() - transfer->sent);
  std::memcpy(into, body.data() + transfer->sent, n);
  transfer->sent += n;
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  // A non-zero result makes curl give up with CURLE_ABORTED_BY_CALLBACK, which perform reports as
  // kErrInterrupted. An unset hook lets the transfer run.
  return *transfer->stop && (*transfer->stop)() ? 1 : 0;
}

// curl does not copy the header list, so it has to live past curl_easy_perform; the destructor
// then frees it on each way out of perform.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  // The first match wins when a header was sent more than once.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

HttpSession::HttpSession(const Settings& settings)
    : signing_("aws:amz:" + settings.region + ":s3"),
      accessKeyId_(settings.credentials.accessKeyId),
      secretAccessKey_(settings.credentials.secretAccessKey),
      caBundle_(settings.caBundle) {
  initialiseOnce();
  curl_ = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

// The session moved from is left with a null handle: its destructor skips the cleanup and its
// perform returns an error.
HttpSession::HttpSession(HttpSession&& other) noexcept
    : curl_(std::exchange(other.curl_, nullptr)),
      signing_(std::move(other.signing_)),
      accessKeyId_(std::move(other.accessKeyId_)),
      secretAccessKey_(std::move(other.secretAccessKey_)),
      caBundle_(std::move(other.caBundle_)) {}

HttpSession& HttpSession::operator=(HttpSession&& other) noexcept {
  // Without this check, assigning a session to itself would clean up the very handle it is about
  // to keep.
  if (this != &other) {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_ = std::exchange(other.curl_, nullptr);
    signing_ = std::move(other.signing_);
    accessKeyId_ = std::move(other.accessKeyId_);
    secretAccessKey_ = std::move(other.secretAccessKey_);
    caBundle_ = std::move(other.caBundle_);
  }
  return *this;
}

Result<HttpResponse> HttpSession::perform(const HttpRequest& request, const StopHook& stop) {
  if (curl_ == nullptr) return fail("cannot start an HTTP client (libcurl)");
  // Reset keeps the connection cache; every option is set again below.
  curl_easy_reset(curl_);
  Transfer transfer{.request = &request, .sent = 0, .response = {}, .stop = &stop};
  HeaderList headers;
  for (const std::string& header : request.headers) headers.list = curl_slist_append(headers.list, header.c_str());
  // The signer signs every header given, an empty one that removes a
  // header curl would add (Expect:) included, which services then refuse;
  // so nothing is removed that way.
  if (headers.list == nullptr && !request.headers.empty()) return fail("cannot build an HTTP request: out of memory");

  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.list);
  // Keeps curl from using signals for its timeouts, which does not go well with several threads.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  // A key is a name, not a path: "a/./b" and "a/../b" are keys of their own.
  curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caBundle_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, caBundle_.c_str());
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Less than 1 byte a second for 30 seconds ends in CURLE_OPERATION_TIMEDOUT, which counts as
  // transient. No limit is set on the whole transfer, so a slow but moving one may take as long as
  // it needs.
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // With SigV4 on, curl takes the user name and password below as the access key id and the secret
  // key.
  curl_easy_setopt(curl_, CURLOPT_AWS_SIGV4, signing_.c_str());
  curl_easy_setopt(curl_, CURLOPT_USERNAME, accessKeyId_.c_str());
  curl_easy_setopt(curl_, CURLOPT_PASSWORD, secretAccessKey_.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &transfer);
  // Progress calls are off by default, and without them the stop hook would not be asked.
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &transfer);
  if (request.method == "HEAD") {
    // A reply to HEAD may state a content-length but carries no body; this keeps curl from waiting
    // for one.
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    // A null pointer would ask for a read callback instead of no body.
    static constexpr char kNoBody[] = "";
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS,
                     request.body.empty() ? kNoBody : reinterpret_cast<const char*>(request.body.data()));
    // The size is given because the body may hold zero bytes, at which curl would otherwise stop.
    // curl reads the caller's bytes in place, without a copy.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl_);
  // The handle outlives the local buffer, so the pointer to it is withdrawn before returning.
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(kErrInterrupted);
  if (code != CURLE_OK) {
    // The detail names the host and the system's reason; neither holds a secret.
    const std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    if (transient(code)) return fail(Error(kErrTransient).rewritten(text));
    return fail(text);
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace kelvane::objstore
