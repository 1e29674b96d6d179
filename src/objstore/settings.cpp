/*
 * Works out the credentials, region, endpoint and CA bundle for object storage from environment
 * variables and the two AWS shared files. resolveSettings first loads both files and picks the
 * profile, then finds the keys, then looks up the remaining values one by one, and the first
 * failure ends it. The environment comes in as a function, so the lookup rules here never touch
 * the process's own variables except through processEnvironment. Keys, region and endpoint carry
 * along a text saying where they were found.
 */
#include "objstore/settings.h"

#include <fmt/format.h>

#include <cstdlib>

#include "objstore/shared_config.h"
#include "support/text/quote.h"

namespace kelvane::objstore {
namespace {

constexpr std::string_view kDefaultRegion = "us-east-1";

// Unset and empty are the same, as for the AWS command line.
std::optional<std::string> variable(const Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment(name);
  // An empty AWS_PROFILE therefore selects "default" without requiring that it exist, and an empty
  // key variable counts as missing.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The shared files and the profile to read from them.
struct Profile {
  std::string name;
  bool named = false;  // by AWS_PROFILE, so that it must exist
  std::string credentialsPath;
  std::string configPath;
  std::optional<SharedFile> credentialsFile;
  std::optional<SharedFile> configFile;

  // Null when the file is absent or lacks the section, which setting() accepts. The pointer leads
  // into the map held by this Profile, so it must not outlive it.
  const ProfileSettings* credentialsSection() const {
    if (!credentialsFile) return nullptr;
    const auto found = credentialsFile->find(name);
    return found == credentialsFile->end() ? nullptr : &found->second;
  }
  // The config file names its sections "profile NAME", but for "default".
  const ProfileSettings* configSection() const {
    if (!configFile) return nullptr;
    auto found = configFile->find("profile " + name);
    // "[profile default]" wins when the file has both spellings. For any other name a bare
    // "[NAME]" section in the config file is not looked at.
    if (found == configFile->end() && name == "default") found = configFile->find(name);
    return found == configFile->end() ? nullptr : &found->second;
  }
  // Used in error messages and also kept as the source of a value, e.g. profile "work" of the
  // config file's path.
  std::string where(bool inCredentials) const {
    return fmt::format("profile {} of {}", quote(name), inCredentials ? credentialsPath : configPath);
  }
};

// The override is taken as the whole path, as written. Otherwise the path is built from HOME, and
// with HOME unset it starts at the root: "/.aws/credentials".
std::string homeFile(const Environment& environment, std::string_view override, std::string_view name) {
  if (std::optional<std::string> path = variable(environment, override)) return *path;
  const std::string home = variable(environment, "HOME").value_or("");
  return fmt::format("{}/.aws/{}", home, name);
}

// Reads both files up front, even if the variables turn out to supply everything. A file that does
// not exist is no error here, but one that cannot be read is.
Result<Profile> readProfile(const Environment& environment) {
  Profile profile;
  const std::optional<std::string> named = variable(environment, "AWS_PROFILE");
  profile.name = named.value_or("default");
  profile.named = named.has_value();
  profile.credentialsPath = homeFile(environment, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  profile.configPath = homeFile(environment, "AWS_CONFIG_FILE", "config");
  Result<std::optional<SharedFile>> credentials = readSharedFile(profile.credentialsPath);
  if (!credentials) return fail(credentials.error());
  profile.credentialsFile = std::move(*credentials);
  Result<std::optional<SharedFile>> config = readSharedFile(profile.configPath);
  if (!config) return fail(config.error());
  profile.configFile = std::move(*config);
  // Only a profile asked for by name has to exist, and one of the two files is enough. This is
  // checked before any key is looked up, so a mistyped AWS_PROFILE fails even when the key
  // variables are set.
  if (profile.named && profile.credentialsSection() == nullptr && profile.configSection() == nullptr) {
    return fail(fmt::format("profile {} (from AWS_PROFILE) is in neither {} nor {}", quote(profile.name),
                            profile.credentialsPath, profile.configPath));
  }
  return profile;
}

// A null section, a missing name and an empty value all give nothing, so callers need not tell
// them apart.
std::optional<std::string> setting(const ProfileSettings* section, std::string_view name) {
  if (section == nullptr) return std::nullopt;
  const auto found = section->find(name);
  if (found == section->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Keys from a section: both halves, or neither; one alone is a mistake in
// that file.
Result<std::optional<Credentials>> sectionCredentials(const ProfileSettings* section, const std::string& where) {
  std::optional<std::string> id = setting(section, "aws_access_key_id");
  std::optional<std::string> secret = setting(section, "aws_secret_access_key");
  // Neither half is no error: the empty optional inside a successful Result tells the caller to
  // try the next place.
  if (!id && !secret) return std::optional<Credentials>{};
  if (!id || !secret) {
    return fail(fmt::format("{} has {} but not {}", where, id ? "aws_access_key_id" : "aws_secret_access_key",
                            id ? "aws_secret_access_key" : "aws_access_key_id"));
  }
  // The session token is taken from the same section as the keys, since a token is valid only with
  // the keys it was issued with.
  return std::optional<Credentials>{
      Credentials{*id, *secret, setting(section, "aws_session_token").value_or(""), where}};
}

Result<Credentials> resolveCredentials(const Environment& environment, const Profile& profile) {
  std::optional<std::string> id = variable(environment, "AWS_ACCESS_KEY_ID");
  std::optional<std::string> secret = variable(environment, "AWS_SECRET_ACCESS_KEY");
  // The token variable counts only together with both key variables. It is not combined with keys
  // from a profile.
  if (id && secret) {
    return Credentials{*id, *secret, variable(environment, "AWS_SESSION_TOKEN").value_or(""),
                       "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"};
  }
  // Half a pair stops here instead of falling through to the files. Otherwise a forgotten variable
  // would quietly sign requests with some other identity.
  if (id || secret) {
    return fail(fmt::format("{} is set but {} is not", id ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY",
                            id ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID"));
  }
  // The credentials file goes first, so its keys win over those the config file gives for the same
  // profile.
  for (const bool inCredentials : {true, false}) {
    const ProfileSettings* section = inCredentials ? profile.credentialsSection() : profile.configSection();
    Result<std::optional<Credentials>> found = sectionCredentials(section, profile.where(inCredentials));
    // Half a pair in the credentials file ends the search too, even if the config file has both
    // halves.
    if (!found) return fail(found.error());
    // The first dereference opens the Result, the second the optional in it.
    if (*found) return std::move(**found);
  }
  return fail(
      fmt::format("no credentials for object storage: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, "
                  "or give profile {} keys in {} (AWS_PROFILE names another profile, "
                  "AWS_SHARED_CREDENTIALS_FILE another file)",
                  quote(profile.name), profile.credentialsPath));
}

// The first of the variables that is set, or the profile's setting.
std::optional<std::pair<std::string, std::string>> firstOf(const Environment& environment,
                                                           std::initializer_list<std::string_view> names,
                                                           const Profile& profile,
                                                           std::initializer_list<std::string_view> settings) {
  // Both lists are in order of precedence, and every variable comes before any profile setting.
  // With AWS_ENDPOINT_URL and the profile's s3.endpoint_url both given, the variable wins. The
  // pair returned is the value and its source.
  for (const std::string_view name : names) {
    if (std::optional<std::string> value = variable(environment, name)) return std::pair{*value, std::string(name)};
  }
  for (const std::string_view name : settings) {
    // Only the config file's section is asked: a region or endpoint_url written in the credentials
    // file has no effect.
    if (std::optional<std::string> value = setting(profile.configSection(), name)) {
      return std::pair{*value, profile.where(false)};
    }
  }
  return std::nullopt;
}

Result<std::string> checkedEndpoint(std::string endpoint, const std::string& source) {
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://")) {
    return fail(fmt::format("endpoint {} (from {}) is no http:// or https:// URL", quote(endpoint), source));
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

}  // namespace

Environment processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // The value is copied out below because getenv's pointer may not survive a later change to the
    // environment.
    const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe): read-only
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<Settings> resolveSettings(const Environment& environment) {
  Result<Profile> profile = readProfile(environment);
  if (!profile) return fail(profile.error());
  Result<Credentials> credentials = resolveCredentials(environment, *profile);
  if (!credentials) return fail(credentials.error());
  Settings settings;
  settings.credentials = std::move(*credentials);
  // Having no region is not an error. The source is recorded even for the default, so that a
  // message about a wrong region can say that nobody chose it.
  if (auto region = firstOf(environment, {"AWS_REGION", "AWS_DEFAULT_REGION"}, *profile, {"region"})) {
    std::tie(settings.region, settings.regionSource) = std::move(*region);
  } else {
    settings.region = kDefaultRegion;
    settings.regionSource = "the default";
  }
  // The S3 variable and the nested "s3" block are more specific than the general endpoint
  // settings, so each precedes its general form. If nothing matches, endpoint and endpointSource
  // stay empty, which means AWS itself.
  if (auto endpoint = firstOf(environment, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}, *profile,
                              {"s3.endpoint_url", "endpoint_url"})) {
    Result<std::string> checked = checkedEndpoint(endpoint->first, endpoint->second);
    if (!checked) return fail(checked.error());
    settings.endpoint = std::move(*checked);
    settings.endpointSource = std::move(endpoint->second);
  }
  // The path is passed on as given. Whether the file exists is not checked here.
  if (auto bundle = firstOf(environment, {"AWS_CA_BUNDLE"}, *profile, {"ca_bundle"})) {
    settings.caBundle = std::move(bundle->first);
  }
  return settings;
}

}  // namespace kelvane::objstore
