#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.h"

// The XML bodies S3 answers with, read with pugixml, and the one this
// client sends. Nothing here depends on the form of an ETag or on KeyCount,
// which S3-compatible services give differently.
namespace kelvane::objstore {

// An <Error> body: its code and message, and the region or bucket some
// errors name.
struct ServiceError {
  std::string code;
  std::string message;
  std::string region;  // <Region>, of a request sent to the wrong one
};

// Nothing for a body that is no <Error> document (an empty HEAD reply, say).
std::optional<ServiceError> parseServiceError(std::string_view body);

struct ObjectEntry {
  std::string key;
  std::uint64_t size = 0;
  std::chrono::sys_seconds lastModified;
  std::string etag;  // opaque: compared, never read for a digest
};

// One page of ListObjectsV2.
struct ObjectPage {
  std::vector<ObjectEntry> objects;
  // The token of the next page; nothing on the last one.
  std::optional<std::string> nextContinuationToken;
};

Result<ObjectPage> parseObjectPage(std::string_view body);

struct UploadEntry {
  std::string key;
  std::string uploadId;
  std::chrono::sys_seconds initiated;
};

// One page of ListMultipartUploads.
struct UploadPage {
  std::vector<UploadEntry> uploads;
  // The markers of the next page; nothing on the last one.
  std::optional<std::pair<std::string, std::string>> nextMarkers;  // key, upload id
};

Result<UploadPage> parseUploadPage(std::string_view body);

// What one page of ListParts says of an upload's parts so far.
struct PartsPage {
  std::uint64_t bytes = 0;                           // the parts' sizes, summed
  std::optional<std::chrono::sys_seconds> lastPart;  // when the latest was written
  std::optional<std::string> nextMarker;             // the next page's part-number-marker
};

Result<PartsPage> parsePartsPage(std::string_view body);

// The UploadId of an InitiateMultipartUploadResult.
Result<std::string> parseUploadId(std::string_view body);

// The CompleteMultipartUpload body for parts 1 to N with these ETags.
std::string completionBody(const std::vector<std::string>& partEtags);

}  // namespace kelvane::objstore
