#include "objstore/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "objstore/shared_config.h"
#include "support/test_support.h"

namespace kelvane::objstore {
namespace {

// An environment of the test's making, HOME at a directory of its own.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    std::filesystem::create_directories(home_.path() / ".aws");
    variables_["HOME"] = home_.path().string();
  }

  void setFile(const char* name, std::string_view text) { testing::writeFile(home_.path() / ".aws" / name, text); }
  std::string file(const char* name) const { return (home_.path() / ".aws" / name).string(); }

  Result<Settings> resolve() const {
    return resolveSettings([this](std::string_view name) -> std::optional<std::string> {
      const auto found = variables_.find(std::string(name));
      if (found == variables_.end()) return std::nullopt;
      return found->second;
    });
  }

  testing::TempDir home_;
  std::map<std::string, std::string> variables_;
};

TEST_F(SettingsTest, TheEnvironmentComesBeforeTheProfileAndTheDefaults) {
  setFile("credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n");
  setFile("config", "[default]\nregion = eu-west-1\n");
  Result<Settings> fromFiles = resolve();
  ASSERT_TRUE(fromFiles) << fromFiles.error().text();
  EXPECT_EQ(fromFiles->credentials.accessKeyId, "FILEKEY");
  EXPECT_EQ(fromFiles->credentials.secretAccessKey, "filesecret");
  EXPECT_EQ(fromFiles->credentials.source, "profile \"default\" of " + file("credentials"));
  EXPECT_EQ(fromFiles->region, "eu-west-1");
  EXPECT_EQ(fromFiles->endpoint, "");

  variables_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  variables_["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  variables_["AWS_SESSION_TOKEN"] = "token";
  variables_["AWS_DEFAULT_REGION"] = "ap-south-1";
  variables_["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9000/";
  variables_["AWS_ENDPOINT_URL_S3"] = "https://s3.example:8443//";
  variables_["AWS_CA_BUNDLE"] = "/etc/ca.pem";
  Result<Settings> fromEnvironment = resolve();
  ASSERT_TRUE(fromEnvironment) << fromEnvironment.error().text();
  EXPECT_EQ(fromEnvironment->credentials.accessKeyId, "ENVKEY");
  EXPECT_EQ(fromEnvironment->credentials.sessionToken, "token");
  EXPECT_EQ(fromEnvironment->credentials.source, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(fromEnvironment->region, "ap-south-1");
  EXPECT_EQ(fromEnvironment->endpoint, "https://s3.example:8443");
  EXPECT_EQ(fromEnvironment->endpointSource, "AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(fromEnvironment->caBundle, "/etc/ca.pem");

  variables_["AWS_REGION"] = "us-west-2";
  variables_["AWS_ENDPOINT_URL_S3"] = "";  // empty is unset
  Result<Settings> overridden = resolve();
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->region, "us-west-2");
  EXPECT_EQ(overridden->endpoint, "http://127.0.0.1:9000");
}

TEST_F(SettingsTest, NamedProfilesComeFromEitherFileAndTheFilesCanMove) {
  setFile("credentials", "[default]\naws_access_key_id = D\naws_secret_access_key = d\n");
  const std::string config = (home_.path() / "elsewhere").string();
  testing::writeFile(config,
                     "# comment\n[profile work]  ; trailing comment\naws_access_key_id=W\naws_secret_access_key = w\n"
                     "aws_session_token = t\nregion = eu-central-1\ns3 =\n  endpoint_url = http://minio:9000\n");
  variables_["AWS_PROFILE"] = "work";
  variables_["AWS_CONFIG_FILE"] = config;
  Result<Settings> settings = resolve();
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->credentials.accessKeyId, "W");
  EXPECT_EQ(settings->credentials.sessionToken, "t");
  EXPECT_EQ(settings->credentials.source, "profile \"work\" of " + config);
  EXPECT_EQ(settings->region, "eu-central-1");
  EXPECT_EQ(settings->regionSource, "profile \"work\" of " + config);
  EXPECT_EQ(settings->endpoint, "http://minio:9000");

  const std::string credentials = (home_.path() / "keys").string();
  testing::writeFile(credentials, "[work]\naws_access_key_id = K\naws_secret_access_key = k\n");
  variables_["AWS_SHARED_CREDENTIALS_FILE"] = credentials;
  Result<Settings> fromCredentials = resolve();
  ASSERT_TRUE(fromCredentials);
  EXPECT_EQ(fromCredentials->credentials.accessKeyId, "K");
  EXPECT_EQ(fromCredentials->credentials.source, "profile \"work\" of " + credentials);
}

TEST_F(SettingsTest, MistakesNameTheVariableOrTheFileToFix) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string credentials;
    std::string expected;  // what the error says, in part
  };
  const Case cases[] = {
      {{}, "", "no credentials for object storage: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {{{"AWS_ACCESS_KEY_ID", "A"}}, "", "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {{{"AWS_SECRET_ACCESS_KEY", "s3cr3t"}}, "", "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
      {{{"AWS_PROFILE", "nope"}}, "[default]\n", "profile \"nope\" (from AWS_PROFILE) is in neither"},
      {{}, "[default]\naws_access_key_id = A\n", "has aws_access_key_id but not aws_secret_access_key"},
      {{{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}, {"AWS_ENDPOINT_URL", "minio:9000"}},
       "",
       "endpoint \"minio:9000\" (from AWS_ENDPOINT_URL) is no http:// or https:// URL"},
  };
  for (const Case& c : cases) {
    variables_ = c.variables;
    variables_["HOME"] = home_.path().string();
    setFile("credentials", c.credentials);
    Result<Settings> settings = resolve();
    ASSERT_FALSE(settings) << c.expected;
    EXPECT_NE(settings.error().text().find(c.expected), std::string::npos) << settings.error().text();
    EXPECT_EQ(settings.error().text().find("s3cr3t"), std::string::npos) << "no secret in " << settings.error().text();
  }
}

TEST(SharedFileTest, ReadsSectionsSettingsAndNestedBlocks) {
  const SharedFile file = parseSharedFile(
      "ignored = before any section\n[default]\nregion=us-east-1\n\n[profile x]\r\n"
      "  key = value with spaces \r\ns3 =\n  addressing_style = path\n  endpoint_url = http://h\nafter = 1\n"
      "[default]\nregion = eu-west-1\nurl = http://h/#fragment\n");
  ASSERT_EQ(file.size(), 2U);
  EXPECT_EQ(file.at("default").at("region"), "eu-west-1");
  EXPECT_EQ(file.at("default").at("url"), "http://h/#fragment");
  const ProfileSettings& x = file.at("profile x");
  EXPECT_EQ(x.at("key"), "value with spaces");
  EXPECT_EQ(x.at("s3.addressing_style"), "path");
  EXPECT_EQ(x.at("s3.endpoint_url"), "http://h");
  EXPECT_EQ(x.at("after"), "1");
}

}  // namespace
}  // namespace kelvane::objstore
