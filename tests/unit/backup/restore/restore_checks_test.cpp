#include "backup/restore/restore_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/fingerprint.h"

namespace kelvane::backup {
namespace {

const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

struct Collected {
  std::vector<std::string> warnings;
  RestoreOptions options() {
    RestoreOptions o;
    o.onWarning = [this](std::string_view text) { warnings.emplace_back(text); };
    return o;
  }
};

// An archive of `collections` whose manifest records `fingerprint`.
Manifest withFingerprint(std::optional<std::string> fingerprint, const std::vector<std::string>& collections = {}) {
  Manifest m;
  m.keyFingerprint = std::move(fingerprint);
  m.collections.emplace();
  for (const std::string& name : collections)
    m.collections->push_back({.name = name, .documents = 0, .bytes = 0, .sha256 = ""});
  return m;
}

TEST(CheckKey, PassesOrRefusesAsTheArchiveAndTheKeyAgree) {
  const std::string recorded = *fingerprintHex(kKey);
  const std::string other = *fingerprintHex(kOtherKey);
  const std::string noFingerprint =
      "this archive carries no key fingerprint, so nothing here proves your KEY_ENCRYPTION_KEY opens its ciphertext";
  // Ciphertext is named as the archive holds it, in the probe's order.
  const std::vector<std::string> held = {"users", "console_sessions", "secrets"};
  const std::string mismatch =
      "proceeding past a key mismatch: ciphertext in secrets, console_sessions will be permanently unreadable";
  const std::string wrongKey = "KEY_ENCRYPTION_KEY does not match the archive: archive fingerprint " + recorded +
                               ", your key fingerprints as " + other +
                               "; set the key the archive was made with, or pass --ignore-key-mismatch to restore "
                               "anyway, ";
  struct Case {
    const char* what;
    std::optional<std::string> fingerprint;
    std::string key;
    bool ignoreMismatch;
    const Sentinel* sentinel;  // nullptr: passes
    std::string error;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"no fingerprint, no key", std::nullopt, "", false, nullptr, "", {noFingerprint}},
      {"no fingerprint, malformed key", std::nullopt, "zz", false, nullptr, "", {noFingerprint}},
      {"matching key", recorded, kKey, false, nullptr, "", {}},
      {"matching key in upper case", recorded, std::string(64, 'A'), false, nullptr, "", {}},
      {"no key",
       recorded,
       "",
       true,
       &kErrNoKey,
       "KEY_ENCRYPTION_KEY is not set: the archive records a key fingerprint, so a key is required (pass "
       "--ignore-key-mismatch only if you accept unreadable secrets)",
       {}},
      {"malformed key",
       recorded,
       kKey.substr(2),
       true,
       &kErrBadKey,
       "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): it has 62 of the 64 digits",
       {}},
      {"wrong key",
       recorded,
       kOtherKey,
       false,
       &kErrKeyMismatch,
       wrongKey + "leaving the ciphertext in secrets, console_sessions unreadable for good",
       {}},
      {"wrong key, mismatch accepted", recorded, kOtherKey, true, nullptr, "", {mismatch}},
  };
  for (const Case& c : cases) {
    Collected collected;
    RestoreOptions options = collected.options();
    options.keyHex = c.key;
    options.ignoreKeyMismatch = c.ignoreMismatch;
    const Status status = checkKey(options, withFingerprint(c.fingerprint, held));
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status) << c.what;
      EXPECT_TRUE(status.error().is(*c.sentinel)) << c.what;
      EXPECT_EQ(status.error().text(), c.error) << c.what;
    }
    EXPECT_EQ(collected.warnings, c.warnings) << c.what;
  }
}

TEST(CheckKey, AMismatchOverAnArchiveWithoutCiphertextSaysSo) {
  Collected collected;
  RestoreOptions options = collected.options();
  options.keyHex = kOtherKey;
  const Manifest manifest = withFingerprint(*fingerprintHex(kKey), {"users", "user_mfa"});
  const Status refused = checkKey(options, manifest);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with(", though this archive holds no ciphertext")) << refused.error().text();

  options.ignoreKeyMismatch = true;
  EXPECT_TRUE(checkKey(options, manifest));
  EXPECT_EQ(collected.warnings,
            std::vector<std::string>{"proceeding past a key mismatch: this archive holds none of keys, secrets, "
                                     "auth_providers, console_sessions, so no ciphertext is restored"});
}

TEST(CheckKey, WithoutACallbackWarningsAreDropped) {
  RestoreOptions options;
  EXPECT_TRUE(checkKey(options, withFingerprint(std::nullopt)));
}

TEST(MajorOf, IsTheTextBeforeTheFirstFullStop) {
  EXPECT_EQ(majorOf("7.0.12"), "7");
  EXPECT_EQ(majorOf("10"), "10");
  EXPECT_EQ(majorOf(""), "");
  EXPECT_EQ(majorOf(".5"), "");
}

}  // namespace
}  // namespace kelvane::backup
