#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objstore/http_session.h"
#include "objstore/object_url.h"
#include "objstore/settings.h"
#include "objstore/uri_encoding.h"
#include "objstore/xml_replies.h"
#include "support/error/cancel.h"
#include "support/error/error.h"

namespace kelvane::objstore {

// The object or the upload named is not there.
extern const Sentinel kErrNoSuchKey;  // "no such object"
// The bucket named is not there.
extern const Sentinel kErrNoSuchBucket;  // "no such bucket"
// The service refused the credentials, or what they may do.
extern const Sentinel kErrAccessDenied;  // "access denied"
// A condition of the request (If-Match, If-None-Match) did not hold.
extern const Sentinel kErrPreconditionFailed;  // "precondition failed"

// How often and how long a request is tried again after a transient failure
// (a transfer broken on the way, HTTP 500, 502, 503 or 504, 429, SlowDown,
// RequestTimeout). The waits grow exponentially from `firstDelay` to
// `maxDelay`, each with a random half added or not ("equal jitter"), so
// that clients failing together do not come back together.
struct RetryPolicy {
  unsigned attempts = 6;  // the first one included
  std::chrono::milliseconds firstDelay{250};
  std::chrono::milliseconds maxDelay{8000};
  std::chrono::milliseconds maxElapsed{120'000};  // no try starts after this, from the first
};

struct ClientOptions {
  StopHook stopRequested{};
  // Told of each request tried again, with why and after how long; called
  // from whichever thread sent it.
  std::function<void(const std::string& warning)> onWarning{};
  RetryPolicy retry{};
  // Keys or uploads a listing page asks for; 0 for the service's own (1,000).
  unsigned listPageSize = 0;
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;  // as the service gives it, quotes included; its form is the service's own
};

// The S3 requests the commands need, signed with SigV4 by libcurl, each
// tried again as the retry policy says. Objects are addressed path-style at
// a configured endpoint and by virtual host at AWS. Errors say what was
// asked of which s3:// address and name the setting to fix: the credentials'
// source for a refusal, the bucket for NoSuchBucket, the region the service
// names for a wrong one. Safe to use from several threads at once: each
// request takes an idle connection, or opens one.
class S3Client {
 public:
  S3Client(Settings settings, ClientOptions options);

  const Settings& settings() const { return settings_; }

  // Succeeds when the bucket exists and the credentials may list it:
  // kErrNoSuchBucket, kErrAccessDenied or a wrong region otherwise.
  Status checkBucket(std::string_view bucket);
  // The object's size and ETag; kErrNoSuchKey when there is none.
  Result<ObjectInfo> head(const ObjectUrl& object);
  // `length` bytes from `offset` of the object as it was when it had `etag`:
  // kErrPreconditionFailed once it has another, and an error for a reply of
  // any other length.
  Result<std::vector<std::uint8_t>> getRange(const ObjectUrl& object, std::uint64_t offset, std::size_t length,
                                             std::string_view etag);
  // Every object whose key starts with the prefix, through every page.
  Result<std::vector<ObjectEntry>> listObjects(const ObjectUrl& prefix);
  // Every multipart upload begun and neither completed nor aborted under the
  // prefix, through every page.
  Result<std::vector<UploadEntry>> listUploads(const ObjectUrl& prefix);
  // What an upload holds so far: its parts' bytes, and when the latest of
  // them was written (none before the first part), through every page of
  // ListParts; kErrNoSuchKey once it is completed or aborted.
  Result<PartsPage> listParts(const ObjectUrl& object, std::string_view uploadId);
  Status deleteObject(const ObjectUrl& object);

  // Begins a multipart upload; its id.
  Result<std::string> createUpload(const ObjectUrl& object);
  // Sends part `number` (from 1); its ETag, for the completion.
  Result<std::string> uploadPart(const ObjectUrl& object, std::string_view uploadId, unsigned number,
                                 std::span<const std::uint8_t> bytes);
  // Makes the object of the parts, only if no object of that key exists
  // (If-None-Match: *): kErrPreconditionFailed when one does, and the upload
  // then stays open for the caller to abort.
  Status completeUpload(const ObjectUrl& object, std::string_view uploadId, const std::vector<std::string>& etags);
  // Tried even once a stop was asked for, since it is how a stopped upload
  // is cleaned up, but fewer times than other requests.
  Status abortUpload(const ObjectUrl& object, std::string_view uploadId);

 private:
  struct Call;
  Result<HttpResponse> send(const Call& call);
  Result<HttpResponse> sendOnce(const HttpRequest& request, const StopHook& stop);
  std::string url(const ObjectUrl& object, bool bucketOnly, const QueryParameters& query) const;
  Error failure(const HttpResponse& response, const Call& call) const;
  Error missing(const ObjectUrl& object, const Call& head);

  Settings settings_;
  ClientOptions options_;
  std::mutex mutex_;
  std::vector<HttpSession> idle_;  // connections kept for the next request
};

}  // namespace kelvane::objstore
