/*
 * Speaks the S3 REST protocol to read, list, delete and upload objects in parts. An operation
 * builds a Call, passes it to send(), and turns a status it does not accept into an Error through
 * failure(). send() repeats transient failures after growing random delays and hands each try to
 * sendOnce(), which borrows a session from a pool. The pool is guarded by the mutex, so threads
 * can run requests side by side. An upload goes from createUpload() through uploadPart() to
 * completeUpload(), or ends in abortUpload().
 */
#include "objstore/s3_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "support/hash/sha256.h"
#include "support/text/quote.h"

namespace kelvane::objstore {

// failure() attaches these to its errors so that code can tell the cases apart with is() instead
// of reading the message; missing() and listUploads() depend on that.
const Sentinel kErrNoSuchKey{"no such object"};
const Sentinel kErrNoSuchBucket{"no such bucket"};
const Sentinel kErrAccessDenied{"access denied"};
const Sentinel kErrPreconditionFailed{"precondition failed"};

namespace {

// SHA-256 of no bytes, the payload hash of a request without a body.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// A part's bytes are not hashed for the signature (its Content-MD5 guards
// them instead, and costs a third as much).
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The longest single sleep within a pause, and so roughly how long a stop request can go unnoticed
// between two tries.
constexpr std::chrono::milliseconds kStopPoll{50};
// An abort runs while the program is on its way out; a service that does not
// answer it should not hold the exit for long.
constexpr unsigned kCleanupAttempts = 3;

std::string base64Md5(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  (void)EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  // An MD5 digest is 16 bytes, which Base64 turns into 24 characters; EVP_EncodeBlock also writes
  // a terminating NUL, which its return value does not count.
  unsigned char encoded[64];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return {reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written)};
}

// Why a reply is worth trying again, or nothing when it is final.
std::optional<std::string> retryReason(const Result<HttpResponse>& response) {
  // No reply at all is tried again only when the error is marked transient; a stop or any other
  // local failure ends the call at once.
  if (!response) {
    if (response.error().is(kErrTransient)) return response.error().text();
    return std::nullopt;
  }
  const long status = response->status;
  const std::optional<ServiceError> error = parseServiceError(response->bodyText());
  // The code in the body counts whatever the status is, so a completion that answers 200 and then
  // reports InternalError is tried again too.
  const std::string code = error ? error->code : "";
  const bool retried = status == 500 || status == 502 || status == 503 || status == 504 || status == 429 ||
                       code == "RequestTimeout" || code == "SlowDown" || code == "InternalError";
  if (!retried) return std::nullopt;
  return code.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, code);
}

// The ceiling doubles with each attempt up to maxDelay, and the delay is drawn from its upper
// half: with firstDelay 100 ms, attempt 3 has a ceiling of 400 ms and waits 200 to 400 ms. The
// random part keeps parallel senders from retrying in step. Attempts count from 1, and the shift
// stops at 20 to keep the product from growing without end.
std::chrono::milliseconds backoff(const RetryPolicy& policy, unsigned attempt) {
  // One generator per thread, since several threads may be backing off at once and the engine must
  // not be shared without a lock.
  static thread_local std::mt19937 random{std::random_device{}()};
  const long long ceiling =
      std::min<long long>(policy.maxDelay.count(), policy.firstDelay.count() << std::min(attempt - 1, 20U));
  std::uniform_int_distribution<long long> half(0, ceiling / 2);
  return std::chrono::milliseconds(ceiling / 2 + half(random));
}

// Sleeps `delay` unless a stop comes first.
Status pause(std::chrono::milliseconds delay, const StopHook& stop) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (Status stopped = checkStop(stop); !stopped) return stopped;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(kStopPoll, until - std::chrono::steady_clock::now()));
  }
  // Asked once more so that a stop during the last slice, or with a delay of zero, is still seen
  // before the next try.
  return checkStop(stop);
}

std::uint64_t contentLength(const HttpResponse& response) {
  const std::string text = response.header("content-length");
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

// A request as the client builds it, with what its errors say it was.
struct S3Client::Call {
  std::string action;  // "read", "list", "upload", ...
  ObjectUrl object;
  HttpRequest request;
  std::string part{};    // "part 3 of ", for a part's messages
  bool cleanup = false;  // an abort: sent even when stopping, tried fewer times
};

S3Client::S3Client(Settings settings, ClientOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

std::string S3Client::url(const ObjectUrl& object, bool bucketOnly, const QueryParameters& query) const {
  const std::string path = bucketOnly ? "" : "/" + uriEncode(object.key, true);
  std::string base;
  if (!settings_.endpoint.empty()) {
    base = fmt::format("{}/{}{}", settings_.endpoint, object.bucket, path);
  } else if (object.bucket.find('.') != std::string::npos) {
    // A dotted bucket as a host name would not match the service's
    // certificate, so it goes in the path.
    base = fmt::format("https://s3.{}.amazonaws.com/{}{}", settings_.region, object.bucket, path);
  } else {
    base = fmt::format("https://{}.s3.{}.amazonaws.com{}", object.bucket, settings_.region, path.empty() ? "/" : path);
  }
  return query.empty() ? base : base + "?" + canonicalQuery(query);
}

// Makes one try on an idle session, or on a new one when none is idle. The lock covers only the
// taking and the giving back, never the transfer, so requests do not wait for each other, and the
// pool grows to as many sessions as were in use at once. A session is out of the pool while in
// use, which keeps it to one thread.
Result<HttpResponse> S3Client::sendOnce(const HttpRequest& request, const StopHook& stop) {
  std::optional<HttpSession> session;
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      session.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  if (!session) session.emplace(settings_);
  Result<HttpResponse> response = session->perform(request, stop);
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(*session));
  return response;
}

// Returns the first reply that retryReason() calls final, which may well be an HTTP error: success
// here means only that the service answered, and callers must check the status themselves.
Result<HttpResponse> S3Client::send(const Call& call) {
  HttpRequest request = call.request;
  if (!settings_.credentials.sessionToken.empty()) {
    request.headers.push_back("x-amz-security-token: " + settings_.credentials.sessionToken);
  }
  RetryPolicy policy = options_.retry;
  // An empty hook lets an abort go out after a stop was requested; with the usual hook it would
  // end before its first try.
  const StopHook stop = call.cleanup ? StopHook{} : options_.stopRequested;
  if (call.cleanup) policy.attempts = std::min(policy.attempts, kCleanupAttempts);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned attempt = 1;; ++attempt) {
    if (Status stopped = checkStop(stop); !stopped) return fail(stopped.error());
    Result<HttpResponse> response = sendOnce(request, stop);
    const std::optional<std::string> reason = retryReason(response);
    if (!reason) return response;
    const std::chrono::milliseconds delay = backoff(policy, attempt);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Gives up before a sleep that would overrun the time limit, not after it: with maxElapsed 60
    // s, 50 s gone and a 12 s delay due, it ends now. With 4 attempts there are 4 tries and 3
    // pauses, and the first try is made whatever the policy says.
    if (attempt >= policy.attempts || elapsed + delay > policy.maxElapsed) {
      if (!response) {
        return fail(response.error().context(
            fmt::format("{} {}{} (tried {} times)", call.action, call.part, call.object.text(), attempt)));
      }
      // Out of tries, but there is a reply: the caller passes it to failure(), which words the
      // service's own error.
      return response;
    }
    // Runs on the thread that sends, which can be one of several fetchers or part senders, so the
    // hook has to bear calls from different threads at once.
    if (options_.onWarning) {
      options_.onWarning(fmt::format("{} {}{}: {}; trying again in {:.1f} s (attempt {} of {})", call.action, call.part,
                                     call.object.text(), escapeControls(*reason),
                                     static_cast<double>(delay.count()) / 1000, attempt + 1, policy.attempts));
    }
    if (Status paused = pause(delay, stop); !paused) return fail(paused.error());
  }
}

// Turns a refused reply into an error, the most specific cause first. The order matters: a missing
// bucket also comes as a 404, so it has to be told apart before the general 404 case, and a wrong
// region is looked for before either.
Error S3Client::failure(const HttpResponse& response, const Call& call) const {
  const std::optional<ServiceError> error = parseServiceError(response.bodyText());
  const std::string code = error ? error->code : "";
  const std::string what = fmt::format("{} {}{}", call.action, call.part, call.object.text());
  // The service's words, which may carry anything; never the request's
  // signature or keys, which it does not echo but in <StringToSign> and
  // the like, left out here.
  const std::string said = error ? escapeControls(error->code + (error->message.empty() ? "" : ": " + error->message))
                                 : fmt::format("HTTP {}", response.status);
  std::string region = response.header("x-amz-bucket-region");
  if (region.empty() && error) region = error->region;
  // A region that differs is not enough by itself; the status or code must also point to it, or an
  // unrelated failure would be blamed on the region.
  if (!region.empty() && region != settings_.region &&
      (response.status == 301 || code == "AuthorizationHeaderMalformed" || code == "PermanentRedirect" ||
       code == "IllegalLocationConstraintException")) {
    return Error(fmt::format("{}: the bucket is in region {}, not {} (from {}): set AWS_REGION={}", what, quote(region),
                             quote(settings_.region), settings_.regionSource, escapeControls(region)));
  }
  if (code == "NoSuchBucket") {
    const std::string at = settings_.endpoint.empty()
                               ? "in region " + quote(settings_.region)
                               : "at " + settings_.endpoint + " (from " + settings_.endpointSource + ")";
    return Error(kErrNoSuchBucket)
        .rewritten(fmt::format("{}: bucket {} does not exist {}", what, quote(call.object.bucket), at));
  }
  // An empty code covers replies without a readable error body. A 404 with some other code falls
  // through to the general message. A missing upload gets the same sentinel as a missing object,
  // which listUploads() counts on.
  if (response.status == 404 && (code.empty() || code == "NoSuchKey" || code == "NoSuchUpload")) {
    return Error(kErrNoSuchKey)
        .rewritten(fmt::format("{}: no such {}", what, code == "NoSuchUpload" ? "upload" : "object"));
  }
  if (response.status == 403 || code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch") {
    return Error(kErrAccessDenied)
        .rewritten(fmt::format("{}: access denied ({}): check the credentials from {}", what, said,
                               settings_.credentials.source));
  }
  // The answer to a failed condition: If-Match in getRange() when the object has changed,
  // If-None-Match in completeUpload() when the key is taken.
  if (response.status == 412) {
    return Error(kErrPreconditionFailed).rewritten(fmt::format("{}: precondition failed ({})", what, said));
  }
  // When no service error could be parsed, `said` is already "HTTP 500" or the like, so the status
  // is put in front only when there is one.
  return Error(fmt::format("{}: {}{}", what, error ? fmt::format("HTTP {} ", response.status) : "", said));
}

// A HEAD reply has no body to tell a missing bucket from a missing key; an
// empty listing of the bucket does.
Error S3Client::missing(const ObjectUrl& object, const Call& head) {
  const ObjectUrl bucket{object.bucket, ""};
  // The request goes to the bucket, but the call carries the object, so that an error names what
  // the caller asked for.
  Call call{head.action,
            object,
            {"GET",
             url(bucket, true, {{"list-type", "2"}, {"max-keys", "0"}}),
             {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
  Result<HttpResponse> response = send(call);
  // Only a definite "no such bucket" changes the verdict. A listing that succeeds, is denied or
  // gets no reply still leads to "no such object", which the HEAD has already shown.
  if (response && response->status != 200) {
    Error error = failure(*response, call);
    if (error.is(kErrNoSuchBucket)) return error;
  }
  return Error(kErrNoSuchKey).rewritten(fmt::format("{} {}: no such object", head.action, object.text()));
}

// Lists with max-keys 0, which asks for no entries: the status alone tells whether the bucket
// exists and the credentials may list it.
Status S3Client::checkBucket(std::string_view bucket) {
  const ObjectUrl url{std::string(bucket), ""};
  Call call{"list",
            url,
            {"GET",
             this->url(url, true, {{"list-type", "2"}, {"max-keys", "0"}}),
             {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  if (response->status != 200) return fail(failure(*response, call));
  return {};
}

Result<ObjectInfo> S3Client::head(const ObjectUrl& object) {
  Call call{"read", object, {"HEAD", url(object, false, {}), {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  if (response->status == 404) return fail(missing(object, call));
  if (response->status != 200) return fail(failure(*response, call));
  ObjectInfo info{contentLength(*response), response->header("etag")};
  // Without an ETag, getRange() would have nothing to put in If-Match, and ranges of two different
  // objects could be joined unnoticed.
  if (info.etag.empty()) return fail(fmt::format("read {}: the service gives the object no ETag", object.text()));
  return info;
}

// Returns exactly `length` bytes or fails. A range that runs past the object's end comes back
// short and is an error, so the caller must cut the last one to size, as ObjectReader::claim()
// does.
Result<std::vector<std::uint8_t>> S3Client::getRange(const ObjectUrl& object, std::uint64_t offset, std::size_t length,
                                                     std::string_view etag) {
  // Range ends are inclusive: 50 bytes at 100 are "bytes=100-149". An empty range cannot be
  // written that way, and at offset 0 its end would wrap around.
  if (length == 0) return std::vector<std::uint8_t>{};
  Call call{"read",
            object,
            {"GET",
             url(object, false, {}),
             {"x-amz-content-sha256: " + std::string(kEmptyHash),
              fmt::format("Range: bytes={}-{}", offset, offset + length - 1), "If-Match: " + std::string(etag)}}};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  // A 200 is let through here so that the check below can report the sizes; it is no service error
  // that failure() could explain.
  if (response->status != 206 && response->status != 200) return fail(failure(*response, call));
  // A 200 is the whole object: a service that ignored the range.
  if (response->status == 200 || response->body.size() != length) {
    return fail(fmt::format("read {}: asked for {} bytes at {}, the service sent {}", object.text(), length, offset,
                            response->body.size()));
  }
  return std::move(response->body);
}

// Follows continuation tokens until a page has none, and returns the entries of all pages
// together. A failure on a later page discards what was gathered, so a caller never takes a
// partial listing for a full one.
Result<std::vector<ObjectEntry>> S3Client::listObjects(const ObjectUrl& prefix) {
  std::vector<ObjectEntry> objects;
  std::optional<std::string> token;
  while (true) {
    QueryParameters query{{"list-type", "2"}, {"prefix", prefix.key}};
    // A listPageSize of 0 leaves the page size to the service.
    if (options_.listPageSize != 0) query.emplace_back("max-keys", std::to_string(options_.listPageSize));
    if (token) query.emplace_back("continuation-token", *token);
    Call call{"list", prefix, {"GET", url(prefix, true, query), {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
    Result<HttpResponse> response = send(call);
    if (!response) return fail(response.error());
    if (response->status != 200) return fail(failure(*response, call));
    Result<ObjectPage> page = parseObjectPage(response->bodyText());
    if (!page) return fail(page.error().context("list " + prefix.text()));
    std::move(page->objects.begin(), page->objects.end(), std::back_inserter(objects));
    // A token handed back again would page for ever.
    if (page->nextContinuationToken && page->nextContinuationToken == token) {
      return fail(fmt::format("list {}: the service gives the same continuation token again", prefix.text()));
    }
    if (!page->nextContinuationToken) return objects;
    token = std::move(page->nextContinuationToken);
  }
}

Result<std::vector<UploadEntry>> S3Client::listUploads(const ObjectUrl& prefix) {
  std::vector<UploadEntry> uploads;
  // A page ends at a key and an upload id, because one key can have several uploads in progress;
  // both markers are sent together to go on from there.
  std::optional<std::pair<std::string, std::string>> markers;
  while (true) {
    QueryParameters query{{"uploads", ""}, {"prefix", prefix.key}};
    if (options_.listPageSize != 0) query.emplace_back("max-uploads", std::to_string(options_.listPageSize));
    if (markers) {
      query.emplace_back("key-marker", markers->first);
      query.emplace_back("upload-id-marker", markers->second);
    }
    Call call{"list uploads of",
              prefix,
              {"GET", url(prefix, true, query), {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
    Result<HttpResponse> response = send(call);
    if (!response) return fail(response.error());
    if (response->status != 200) {
      // rclone answers NoSuchUpload for a bucket where no upload was ever
      // begun; a missing bucket is NoSuchBucket, everywhere.
      Error error = failure(*response, call);
      if (error.is(kErrNoSuchKey)) return uploads;
      return fail(std::move(error));
    }
    Result<UploadPage> page = parseUploadPage(response->bodyText());
    if (!page) return fail(page.error().context("list uploads of " + prefix.text()));
    std::move(page->uploads.begin(), page->uploads.end(), std::back_inserter(uploads));
    if (page->nextMarkers && page->nextMarkers == markers) {
      return fail(fmt::format("list uploads of {}: the service gives the same markers again", prefix.text()));
    }
    if (!page->nextMarkers) return uploads;
    markers = std::move(page->nextMarkers);
  }
}

// Adds up the pages into one result: `bytes` is the sum over all of them and `lastPart` the
// highest number seen. Pages ending at parts 1000 and 1500 give 1500; when no page names a part,
// it stays unset.
Result<PartsPage> S3Client::listParts(const ObjectUrl& object, std::string_view uploadId) {
  PartsPage parts;
  std::optional<std::string> marker;
  while (true) {
    QueryParameters query{{"uploadId", std::string(uploadId)}};
    if (options_.listPageSize != 0) query.emplace_back("max-parts", std::to_string(options_.listPageSize));
    if (marker) query.emplace_back("part-number-marker", *marker);
    Call call{"list the parts of",
              object,
              {"GET", url(object, false, query), {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
    Result<HttpResponse> response = send(call);
    if (!response) return fail(response.error());
    if (response->status != 200) return fail(failure(*response, call));
    Result<PartsPage> page = parsePartsPage(response->bodyText());
    if (!page) return fail(page.error().context("list the parts of " + object.text()));
    parts.bytes += page->bytes;
    if (page->lastPart && (!parts.lastPart || *page->lastPart > *parts.lastPart)) parts.lastPart = page->lastPart;
    if (page->nextMarker && page->nextMarker == marker) {
      return fail(fmt::format("list the parts of {}: the service gives the same marker again", object.text()));
    }
    if (!page->nextMarker) return parts;
    marker = std::move(page->nextMarker);
  }
}

Status S3Client::deleteObject(const ObjectUrl& object) {
  Call call{"delete", object, {"DELETE", url(object, false, {}), {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  // S3 answers 204 for a key that does not exist as well, so repeating a delete whose reply was
  // lost still succeeds.
  if (response->status != 204 && response->status != 200) return fail(failure(*response, call));
  return {};
}

// The id returned ties the later calls to this upload: uploadPart(), listParts(), completeUpload()
// and abortUpload() all need it.
Result<std::string> S3Client::createUpload(const ObjectUrl& object) {
  Call call{"upload",
            object,
            {"POST", url(object, false, {{"uploads", ""}}), {"x-amz-content-sha256: " + std::string(kEmptyHash)}}};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  if (response->status != 200) return fail(failure(*response, call));
  Result<std::string> id = parseUploadId(response->bodyText());
  if (!id) return fail(id.error().context("upload " + object.text()));
  return id;
}

// Sends one part and returns its ETag, which the caller must keep in part order for
// completeUpload(). Repeating a try is harmless, because S3 replaces an earlier part that has the
// same number.
Result<std::string> S3Client::uploadPart(const ObjectUrl& object, std::string_view uploadId, unsigned number,
                                         std::span<const std::uint8_t> bytes) {
  Call call{"upload",
            object,
            {"PUT",
             url(object, false, {{"partNumber", std::to_string(number)}, {"uploadId", std::string(uploadId)}}),
             {"x-amz-content-sha256: " + std::string(kUnsignedPayload), "Content-MD5: " + base64Md5(bytes)},
             bytes},
            fmt::format("part {} of ", number)};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  if (response->status != 200) return fail(failure(*response, call));
  std::string etag = response->header("etag");
  if (etag.empty())
    return fail(fmt::format("upload {}{}: the service gives the part no ETag", call.part, object.text()));
  return etag;
}

// `etags` holds one entry per part in part order, the first for part 1. If-None-Match: * makes the
// service refuse with 412 when the key already has an object, which comes back as
// kErrPreconditionFailed.
Status S3Client::completeUpload(const ObjectUrl& object, std::string_view uploadId,
                                const std::vector<std::string>& etags) {
  const std::string body = completionBody(etags);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  Call call{"complete upload of",
            object,
            {"POST",
             url(object, false, {{"uploadId", std::string(uploadId)}}),
             {"x-amz-content-sha256: " + sha256Hex(bytes), "Content-Type: application/xml", "If-None-Match: *"},
             bytes}};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  // The service may fail a completion after its 200 has gone out, in the body.
  if (response->status != 200 || parseServiceError(response->bodyText())) return fail(failure(*response, call));
  return {};
}

Status S3Client::abortUpload(const ObjectUrl& object, std::string_view uploadId) {
  Call call{"abort upload of",
            object,
            {"DELETE",
             url(object, false, {{"uploadId", std::string(uploadId)}}),
             {"x-amz-content-sha256: " + std::string(kEmptyHash)}},
            "",
            true};
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  // An upload that is already gone gives NoSuchUpload, which failure() turns into kErrNoSuchKey,
  // so a caller can tell it from an abort that left parts behind.
  if (response->status != 204 && response->status != 200) return fail(failure(*response, call));
  return {};
}

}  // namespace kelvane::objstore
