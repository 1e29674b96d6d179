/*
 * Covers the decisions made about an archive from its manifest, the given key and the server's
 * hello reply: whether the key fits, and whether the largest document would be accepted. Key cases
 * build a manifest with withFingerprint and options with Collected, which gathers the warnings,
 * then compare sentinel, text and warnings of checkKey. Size cases pass a recorded reply through
 * maxBsonObjectSize and hand the limit it gives to checkDocumentSize. Error texts are compared
 * nearly everywhere in full, so a change of wording has to be made here too.
 */
#include "backup/restore/restore_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/fingerprint.h"
#include "backup/restore.h"
#include "mongo/document_limit.h"
#include "mongo/handles.h"

namespace kelvane::backup {
namespace {

// Both are 64 hex digits, so they are well formed and differ only in their fingerprints.
const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

struct Collected {
  std::vector<std::string> warnings;
  // The callback holds a pointer to this object, so the object must stay in place and outlive the
  // options it returns.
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
  // Makes the list present though empty, which is not the same as a manifest without one.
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
  // `held` has console_sessions before secrets, yet the text names secrets first and leaves out
  // users, which counts as holding no ciphertext.
  const std::string mismatch =
      "proceeding past a key mismatch: ciphertext in secrets, console_sessions will be permanently unreadable";
  // Stops before the last clause, which depends on whether the archive holds ciphertext.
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
  // Without a recorded fingerprint there is nothing to compare, so even the malformed "zz" passes
  // with a warning. With one, a missing or malformed key is refused although ignoreMismatch is
  // true; the flag lets only a well-formed wrong key through. The upper-case key matches the
  // fingerprint taken from lower-case digits, so case does not count. Cutting two digits from kKey
  // gives the 62 in the malformed key's message.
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
       // Passing a mismatch over is no way past a missing key, so the text names what is.
       "KEY_ENCRYPTION_KEY is not set: the archive records a key fingerprint, so a key is required: set "
       "KEY_ENCRYPTION_KEY, or KEY_ENCRYPTION_KEY_FILE to a file holding it, to the key the archive was made with",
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
    const Status status = checkKey(options, withFingerprint(c.fingerprint, held), {});
    if (c.sentinel == nullptr) {
      // The message is built only when the expectation fails, so error() is not read on a pass.
      EXPECT_TRUE(status) << c.what << ": " << status.error().text();
    } else {
      // Ends the whole test, later cases included, because a status that passed has no error to
      // read below.
      ASSERT_FALSE(status) << c.what;
      EXPECT_TRUE(status.error().is(*c.sentinel)) << c.what;
      EXPECT_EQ(status.error().text(), c.error) << c.what;
    }
    // Compared after refusals too: each refused case expects an empty list, so a refusal must not
    // warn as well.
    EXPECT_EQ(collected.warnings, c.warnings) << c.what;
  }
}

// The wrong key is refused even when no ciphertext is at stake; only the end of the message
// changes.
TEST(CheckKey, AMismatchOverAnArchiveWithoutCiphertextSaysSo) {
  Collected collected;
  RestoreOptions options = collected.options();
  options.keyHex = kOtherKey;
  const Manifest manifest = withFingerprint(*fingerprintHex(kKey), {"users", "user_mfa"});
  const Status refused = checkKey(options, manifest, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with(", though this archive holds no ciphertext")) << refused.error().text();

  options.ignoreKeyMismatch = true;
  EXPECT_TRUE(checkKey(options, manifest, {}));
  // The list covers both calls, so its single entry also shows that the refusal before it warned
  // of nothing.
  EXPECT_EQ(collected.warnings,
            std::vector<std::string>{"proceeding past a key mismatch: this archive holds none of keys, secrets, "
                                     "auth_providers, console_sessions, so no ciphertext is restored"});
}

// A manifest without a fingerprint makes checkKey warn, so this run gets as far as the unset
// callback and must still pass.
TEST(CheckKey, WithoutACallbackWarningsAreDropped) {
  RestoreOptions options;
  EXPECT_TRUE(checkKey(options, withFingerprint(std::nullopt), {}));
}

// With no full stop the whole text is the major, so "10" keeps both digits; a leading one leaves
// it empty.
TEST(MajorOf, IsTheTextBeforeTheFirstFullStop) {
  EXPECT_EQ(majorOf("7.0.12"), "7");
  EXPECT_EQ(majorOf("10"), "10");
  EXPECT_EQ(majorOf(""), "");
  EXPECT_EQ(majorOf(".5"), "");
}

// A hello reply as recorded, in Extended JSON.
mongo::BsonPtr helloReply(std::string_view json) {
  bson_error_t error;
  // The length is passed because a string_view need not end in a zero byte. On bad JSON libbson
  // returns null and fills `error`, which is read only then.
  mongo::BsonPtr reply(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                          static_cast<ssize_t>(json.size()), &error));
  EXPECT_TRUE(reply) << error.message;
  return reply;
}

// Replies of MongoDB 7.0 and FerretDB 1.24, trimmed to what a restore reads
// and what surrounds it; FerretDB says 16 MiB too, though it stores more.
constexpr std::string_view kMongoHello =
    R"({"isWritablePrimary": true, "topologyVersion": {"processId": {"$oid": "6595c0a1e4b0c1d2e3f40516"},
        "counter": {"$numberLong": "0"}}, "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000, "localTime": {"$date": "2027-01-04T05:01:10.641Z"},
        "logicalSessionTimeoutMinutes": 30, "connectionId": 12, "minWireVersion": 0, "maxWireVersion": 21,
        "readOnly": false, "ok": 1.0})";
// Lacks the topologyVersion of the MongoDB reply but states the same limit, so both must refuse at
// the same byte.
constexpr std::string_view kFerretHello =
    R"({"isWritablePrimary": true, "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000, "localTime": {"$date": "2027-01-04T05:01:10.641Z"},
        "logicalSessionTimeoutMinutes": 30, "connectionId": 42, "minWireVersion": 0, "maxWireVersion": 21,
        "readOnly": false, "ok": 1.0})";

// The limit itself is allowed: 16777216 bytes pass and 16777217 do not. That larger document
// passes once the reply says 33554432, which shows the limit is taken from the reply, and there
// from an int64 field.
TEST(CheckDocumentSize, RefusesADocumentLargerThanTheTargetTakesNamingBoth) {
  const std::string refused =
      "archive would not restore: document 41 of big is 16777217 bytes, and the target takes documents of at most "
      "16777216 bytes (its maxBsonObjectSize)";
  const struct {
    const char* what;
    std::string_view hello;
    std::optional<LargestDocument> largest;
    std::string error;  // empty: passes
  } cases[] = {
      {"MongoDB, one byte over", kMongoHello, LargestDocument{"big", 41, 16777217}, refused},
      {"FerretDB, one byte over", kFerretHello, LargestDocument{"big", 41, 16777217}, refused},
      {"exactly the limit", kMongoHello, LargestDocument{"big", 41, 16777216}, ""},
      {"no documents", kMongoHello, std::nullopt, ""},
      // A server that says nothing is taken at MongoDB's word.
      {"a reply without the limit", R"({"ok": 1})", LargestDocument{"big", 41, 16777217}, refused},
      {"a larger limit", R"({"maxBsonObjectSize": {"$numberLong": "33554432"}, "ok": 1})",
       LargestDocument{"big", 41, 16777217}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const mongo::BsonPtr hello = helloReply(c.hello);
    // A reply without the field is no error here: it gives 16777216, so that case expects the same
    // refusal text.
    const Result<std::int64_t> limit = mongo::maxBsonObjectSize(*hello);
    ASSERT_TRUE(limit) << limit.error().text();
    const Status checked = checkDocumentSize(c.largest, *limit);
    // A pass becomes the empty string, so one comparison serves both outcomes.
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
    if (!checked) {
      EXPECT_TRUE(checked.error().is(kErrWouldNotRestore));
    }
  }
  // Unlike an absent field, one that is present but not a number, or is zero, is an error rather
  // than a reason to fall back on the default.
  for (const std::string_view nonsense : {R"({"maxBsonObjectSize": "16MB"})", R"({"maxBsonObjectSize": 0})"}) {
    const Result<std::int64_t> limit = mongo::maxBsonObjectSize(*helloReply(nonsense));
    ASSERT_FALSE(limit) << nonsense;
    EXPECT_EQ(limit.error().text(), "the server's hello reply gives no positive maxBsonObjectSize");
  }
}

}  // namespace
}  // namespace kelvane::backup
