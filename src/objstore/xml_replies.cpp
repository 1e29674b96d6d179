/*
 * Turns the XML bodies of S3 replies into plain structures, and writes the one XML body sent back,
 * which completes a multipart upload. Each parser loads the body into its own pugixml document,
 * checks the root element through parseRoot and then copies out the fields it needs, so nothing
 * returned refers to the document. The listing parsers handle a single page and hand back the
 * marker for the next, which is left unset on the last page.
 */
#include "objstore/xml_replies.h"

#include <pugixml.hpp>

#include <charconv>
#include <sstream>

#include "support/text/rfc3339.h"

namespace kelvane::objstore {
namespace {

// Replies are read as documents, namespaces or not: S3 puts its elements in
// a namespace, some services leave it out, and pugixml matches names as
// written, prefix included, so a prefixed reply would match nothing and be
// refused rather than misread.
Result<pugi::xml_node> parseRoot(pugi::xml_document& document, std::string_view body, const char* root,
                                 const char* alias = nullptr) {
  // The caller owns the document because the returned node is only a handle into it and must not
  // outlive it. The body itself is copied by load_buffer.
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
  if (!parsed) return fail(std::string("the reply is no XML document: ") + parsed.description());
  pugi::xml_node node = document.child(root);
  if (!node && alias != nullptr) node = document.child(alias);
  if (!node) return fail(std::string("the reply is no <") + root + "> document");
  return node;
}

// A missing child gives an empty string, as pugixml allows calls on a null node. Callers that need
// the value must check for empty themselves.
std::string text(const pugi::xml_node& node, const char* child) { return node.child(child).text().as_string(); }

Result<std::uint64_t> number(const pugi::xml_node& node, const char* child) {
  const std::string digits = text(node, child);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be digits that fit 64 bits: from_chars stops at the first other character,
  // so "12a" fails on the end check, while "-1" and too large a number fail on the error code.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return fail(std::string("the reply's <") + child + "> is no number");
  }
  return value;
}

Result<std::chrono::sys_seconds> moment(const pugi::xml_node& node, const char* child) {
  const std::optional<Timestamp> parsed = parseRfc3339(text(node, child));
  if (!parsed) return fail(std::string("the reply's <") + child + "> is no time");
  return std::chrono::sys_seconds(std::chrono::seconds(parsed->seconds));
}

// Without the element the page counts as the last one.
bool truncated(const pugi::xml_node& node) { return text(node, "IsTruncated") == "true"; }

}  // namespace

// Nothing is returned for a body that is not an <Error> document, such as an empty one or a
// proxy's HTML page, so the caller must be able to fall back on the HTTP status. Fields the reply
// leaves out are empty.
std::optional<ServiceError> parseServiceError(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root = parseRoot(document, body, "Error");
  if (!root) return std::nullopt;
  return ServiceError{text(*root, "Code"), text(*root, "Message"), text(*root, "Region")};
}

// One entry with a bad size or time fails the whole page, so a caller never takes an incomplete
// listing for a complete one.
Result<ObjectPage> parseObjectPage(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root = parseRoot(document, body, "ListBucketResult");
  if (!root) return fail(root.error());
  ObjectPage page;
  for (const pugi::xml_node contents : root->children("Contents")) {
    Result<std::uint64_t> size = number(contents, "Size");
    if (!size) return fail(size.error());
    Result<std::chrono::sys_seconds> modified = moment(contents, "LastModified");
    if (!modified) return fail(modified.error());
    page.objects.push_back(ObjectEntry{text(contents, "Key"), *size, *modified, text(contents, "ETag")});
  }
  if (truncated(*root)) {
    std::string token = text(*root, "NextContinuationToken");
    // A truncated page without a token could only be asked for again and again.
    if (token.empty()) return fail("the listing is truncated but gives no continuation token");
    page.nextContinuationToken = std::move(token);
  }
  return page;
}

Result<UploadPage> parseUploadPage(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root = parseRoot(document, body, "ListMultipartUploadsResult");
  if (!root) return fail(root.error());
  UploadPage page;
  for (const pugi::xml_node upload : root->children("Upload")) {
    Result<std::chrono::sys_seconds> initiated = moment(upload, "Initiated");
    if (!initiated) return fail(initiated.error());
    page.uploads.push_back(UploadEntry{text(upload, "Key"), text(upload, "UploadId"), *initiated});
  }
  if (truncated(*root)) {
    std::string key = text(*root, "NextKeyMarker");
    std::string id = text(*root, "NextUploadIdMarker");
    // One marker is enough to go on from. Both are passed on as they came, so either may be empty.
    if (key.empty() && id.empty()) return fail("the upload listing is truncated but gives no markers");
    page.nextMarkers = std::pair{std::move(key), std::move(id)};
  }
  return page;
}

// Parts are reduced to a total and a latest time, for this page only; a caller following
// nextMarker has to combine the pages.
Result<PartsPage> parsePartsPage(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root = parseRoot(document, body, "ListPartsResult");
  if (!root) return fail(root.error());
  PartsPage page;
  for (const pugi::xml_node part : root->children("Part")) {
    Result<std::uint64_t> size = number(part, "Size");
    if (!size) return fail(size.error());
    Result<std::chrono::sys_seconds> modified = moment(part, "LastModified");
    if (!modified) return fail(modified.error());
    page.bytes += *size;
    // Takes the maximum instead of the last entry, because parts are listed by number and may have
    // been uploaded in any order. It stays unset when the page has no parts.
    if (!page.lastPart || *modified > *page.lastPart) page.lastPart = *modified;
  }
  if (truncated(*root)) {
    std::string marker = text(*root, "NextPartNumberMarker");
    if (marker.empty()) return fail("the part listing is truncated but gives no marker");
    page.nextMarker = std::move(marker);
  }
  return page;
}

Result<std::string> parseUploadId(std::string_view body) {
  pugi::xml_document document;
  // rclone names the element without its "Result".
  Result<pugi::xml_node> root = parseRoot(document, body, "InitiateMultipartUploadResult", "InitiateMultipartUpload");
  if (!root) return fail(root.error());
  std::string id = text(*root, "UploadId");
  // Without an id the upload could be neither continued nor aborted, so an empty one is an error.
  if (id.empty()) return fail("the reply gives no UploadId");
  return id;
}

// The position in the vector decides the part number: partEtags[0] belongs to part 1, partEtags[1]
// to part 2. The ETags must therefore be in part order and without gaps.
std::string completionBody(const std::vector<std::string>& partEtags) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (std::size_t i = 0; i < partEtags.size(); ++i) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text() = static_cast<unsigned long long>(i + 1);
    // Setting the text through pugixml escapes characters such as "&" and "<", so an ETag can be
    // passed just as the service gave it.
    part.append_child("ETag").text() = partEtags[i].c_str();
  }
  std::ostringstream out;
  // Raw format writes no indentation or line breaks between the elements.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace kelvane::objstore
