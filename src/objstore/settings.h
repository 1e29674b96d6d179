#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::objstore {

// The keys a request is signed with. The secret goes to the signer and
// nowhere else: no message, log line or report shows it.
struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
  // Where they were read from, for the message that asks to fix them:
  // "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY", or a profile in a file.
  std::string source;
};

// How to reach object storage, from the ecosystem's standard variables and
// shared files, nothing of this program's own.
struct Settings {
  Credentials credentials;
  std::string region;
  std::string regionSource;  // "AWS_REGION", a profile in a file, or "the default"
  // "http[s]://host[:port][/path]" of an S3-compatible service, addressed
  // path-style; empty for AWS itself, addressed by virtual host.
  std::string endpoint;
  std::string endpointSource;
  std::string caBundle;  // a file of CA certificates; empty for the system's
};

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Environment processEnvironment();

// Settings from, in order of precedence: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN; the profile AWS_PROFILE
// names (or "default") in the credentials file (AWS_SHARED_CREDENTIALS_FILE,
// or ~/.aws/credentials) and then in the config file (AWS_CONFIG_FILE, or
// ~/.aws/config). The region from AWS_REGION, AWS_DEFAULT_REGION, the
// profile, or us-east-1; the endpoint from AWS_ENDPOINT_URL_S3,
// AWS_ENDPOINT_URL or the profile; AWS_CA_BUNDLE or the profile's
// ca_bundle. Errors name the variable or the file to fix.
Result<Settings> resolveSettings(const Environment& environment);

}  // namespace kelvane::objstore
