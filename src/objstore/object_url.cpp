#include "objstore/object_url.h"

#include <fmt/format.h>

#include "support/text/quote.h"

namespace kelvane::objstore {
namespace {

constexpr std::size_t kMaxKeyBytes = 1024;

// Lower-case letters, digits, "." and "-", 3 to 63 of them, starting and
// ending with a letter or digit: S3's rules, which are those of a DNS label.
bool validBucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  const auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alphanumeric(bucket.front()) || !alphanumeric(bucket.back())) return false;
  for (const char c : bucket) {
    if (!alphanumeric(c) && c != '.' && c != '-') return false;
  }
  // Each character of "a..b" passes the loop above, so two dots in a row need a test of their own.
  return bucket.find("..") == std::string_view::npos;
}

}  // namespace

bool isObjectUrl(std::string_view text) { return text.starts_with(kUrlScheme); }

std::string ObjectUrl::text() const { return fmt::format("{}{}/{}", kUrlScheme, bucket, key); }

// No slash is added: "logs/" with "a" gives "logs/a", but "logs" with "a" gives "logsa".
ObjectUrl ObjectUrl::child(std::string_view name) const { return ObjectUrl{bucket, key + std::string(name)}; }

Result<ObjectUrl> parseObjectUrl(std::string_view text) {
  if (!isObjectUrl(text)) return fail(fmt::format("{} is no s3:// URL", quote(text)));
  const std::string_view rest = text.substr(kUrlScheme.size());
  const std::size_t slash = rest.find('/');
  ObjectUrl url{std::string(rest.substr(0, slash)),
                slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1))};
  if (!validBucket(url.bucket)) {
    return fail(
        fmt::format("{}: {} is not a bucket name S3 takes (3 to 63 lower-case letters, digits, dots and "
                    "hyphens)",
                    quote(text), quote(url.bucket)));
  }
  if (url.key.size() > kMaxKeyBytes) return fail(fmt::format("{}: the key is longer than 1024 bytes", quote(text)));
  return url;
}

}  // namespace kelvane::objstore
