#include "backup/verify.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backup/archive_writer.h"
#include "backup/fingerprint.h"
#include "support/command_log.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace kelvane::backup {
namespace {

using testing::TempDir;
using testing::TestDatabase;

// Envelopes sealed outside this program (Python's cryptography, AESGCM): a
// 12-byte nonce, the ciphertext and the 16-byte tag, in hex.
const std::string kKey = "4f1c2a9e8b7d6c5f4e3d2c1b0a99887766554433221100ffeeddccbbaa998877";
const std::string kOtherKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kFingerprint = "8bf00d52f9ef64b9ffbecf0612dd574b9ccc217a602de748efa7b2610d2c739c";
const std::string kOtherFingerprint = "4773d12e2371bb935b9a0f5439b4a1c3ad3f2414b86980f8418d1cfabdfadfef";
const std::string kSealed =  // "private key material" under kKey
    "000102030405060708090a0b451314db75e676bfde4bf49f928be948435ef72e77359cc39edf1c74531211ef6d5d1ae4";
const std::string kSealedOther =  // the same under kOtherKey
    "0c0d0e0f10111213141516179905366fc9370450dc49ec49df97cc7dfcc40ae8ce0a5cc5abfb3347a26c1ea3b1461711";
const std::string kSealedEmpty = "18191a1b1c1d1e1f2021222326120c1f9fc97a3cd6e8a8d3f241333f";  // 56 digits

const std::string kNeither =
    "neither the archive nor this environment names a key; nothing here proves the archive's ciphertext can "
    "ever be read";
const std::string kNoFingerprint =
    "the archive carries no key fingerprint, so it cannot be matched against the key you hold";

// An archive with no collections whose manifest records `fingerprint`.
class Archive {
 public:
  explicit Archive(std::optional<std::string> fingerprint) {
    testing::MemorySink sink;
    ArchiveWriter writer(sink);
    Manifest manifest;
    manifest.formatVersion = kFormatVersion;
    manifest.keyFingerprint = std::move(fingerprint);
    manifest.collections = std::vector<CollectionEntry>{};
    manifest.excluded = std::vector<std::string>{};
    if (Status closed = writer.close(manifest); !closed) throw std::runtime_error(closed.error().text());
    testing::writeFile(dir_.path() / "archive.tar.gz", sink.data);
    Result<ArchiveReader> reader = ArchiveReader::open(dir_.path() / "archive.tar.gz");
    if (!reader) throw std::runtime_error(reader.error().text());
    reader_.emplace(std::move(*reader));
  }
  const ArchiveReader& reader() const { return *reader_; }

 private:
  TempDir dir_;
  std::optional<ArchiveReader> reader_;
};

void insert(const TestDatabase& db, const std::string& collection, const std::string& json) {
  bson_error_t error;
  const mongo::BsonPtr document(
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error));
  ASSERT_TRUE(document) << error.message << ": " << json;
  ASSERT_TRUE(mongoc_collection_insert_one(db.collection(collection).get(), document.get(), nullptr, nullptr, &error))
      << error.message;
}

std::string field(const std::string& name, const std::string& value) { return "{\"" + name + "\": \"" + value + "\"}"; }

TEST(Verify, JudgesTheKeyAgainstTheArchiveWithoutADatabase) {
  const struct {
    std::optional<std::string> archive;
    std::string key;
    bool match;
    std::vector<std::string> problems;
  } cases[] = {
      {std::nullopt, "", false, {kNeither}},
      {std::nullopt, kKey, false, {kNoFingerprint}},
      {kFingerprint, kKey, true, {}},
      {kFingerprint,
       kOtherKey,
       false,
       {"key mismatch: archive fingerprint " + kFingerprint + ", your key fingerprints as " + kOtherFingerprint}},
      {kFingerprint,
       "",
       false,
       {"KEY_ENCRYPTION_KEY is not set, so the archive's fingerprint " + kFingerprint +
        " cannot be checked against anything"}},
  };
  for (const auto& c : cases) {
    const Archive archive(c.archive);
    const Result<VerifyReport> report = verify(archive.reader(), c.key, nullptr, "");
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->archiveFingerprint, c.archive);
    EXPECT_EQ(report->yourFingerprint.has_value(), !c.key.empty());
    EXPECT_EQ(report->keyMatch, c.match);
    EXPECT_EQ(report->problems, c.problems);
    EXPECT_EQ(report->passed(), c.problems.empty());
    EXPECT_FALSE(report->probed);
  }
}

// A client on a port where nothing listens: any query it sends fails.
mongo::ClientPtr unreachableClient() {
  return mongo::ClientPtr(mongoc_client_new("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200"));
}

TEST(Verify, QueriesNothingWithoutADatabaseName) {
  const TestDatabase db;  // initialises the client library
  const Archive archive(kFingerprint);
  const mongo::ClientPtr client = unreachableClient();

  // Without a key there is no probe, but the database is still looked at.
  const Result<VerifyReport> noKey = verify(archive.reader(), "", client.get(), "control");
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().text().starts_with("list collections of control: ")) << noKey.error().text();
  const Result<VerifyReport> noDatabase = verify(archive.reader(), kKey, client.get(), "");
  ASSERT_TRUE(noDatabase) << noDatabase.error().text();
  EXPECT_TRUE(noDatabase->passed());

  // With both, the failing query is an error rather than a finding.
  const Result<VerifyReport> probed = verify(archive.reader(), kKey, client.get(), "control");
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().text().starts_with("list collections of control: ")) << probed.error().text();
}

TEST(Verify, ADatabaseWithNoCollectionsIsAProblem) {
  const TestDatabase db;
  const Archive archive(kFingerprint);
  for (const std::string_view key : {std::string_view(kKey), std::string_view()}) {
    const Result<VerifyReport> report = verify(archive.reader(), key, db.client(), db.name());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->databaseEmpty);
    EXPECT_FALSE(report->probed);
    ASSERT_FALSE(report->problems.empty());
    EXPECT_EQ(report->problems.back(), "database " + db.name() + " holds no collections; check the database name");
  }
}

TEST(Verify, AMalformedKeyIsAnErrorNotAFinding) {
  const TestDatabase db;
  const Archive archive(kFingerprint);
  insert(db, "keys", field("private_key_enc", kSealed));
  const Result<VerifyReport> report = verify(archive.reader(), kKey.substr(1), db.client(), db.name());
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is(kErrBadKey));
  EXPECT_EQ(report.error().text(),
            "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): it has 63 of the 64 digits");
}

struct ProbeCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> documents;  // collection, JSON
  std::vector<ProbedCollection> probes;                        // in the probe's order
};

// The problem the probe raises: every collection the key does not open, and
// those it does, if any.
std::vector<std::string> probeProblems(const std::vector<ProbedCollection>& probes) {
  std::string failed;
  std::string opened;
  for (const ProbedCollection& probe : probes) {
    std::string& names = probe.decrypted ? opened : failed;
    names += (names.empty() ? "" : ", ") + probe.name;
  }
  if (failed.empty()) return {};
  return {"the key in hand does not decrypt live ciphertext in " + failed +
          (opened.empty() ? "" : ", though it does in " + opened)};
}

TEST(Verify, ProbesTheFirstEnvelopeOfEachCollectionInFieldOrder) {
  const std::string hex55 = kSealedEmpty.substr(0, 55);
  const ProbeCase cases[] = {
      {"no ciphertext at all", {{"keys", R"({"name": "k"})"}, {"other", field("private_key_enc", kSealed)}}, {}},
      {"user_mfa is never consulted", {{"user_mfa", field("totp_secret_enc", kSealed)}}, {}},
      // A rotation left half done: the key opens one collection and not the other.
      {"keys and secrets each decide",
       {{"secrets", field("encrypted_value", kSealed)}, {"keys", field("private_key_enc", kSealedOther)}},
       {{"keys", false}, {"secrets", true}}},
      {"the later collections in order",
       {{"console_sessions", field("rdp_pass_enc", kSealedOther)},
        {"auth_providers", field("client_secret_enc", kSealed)}},
       {{"auth_providers", true}, {"console_sessions", false}}},
      {"every collection opened",
       {{"keys", field("private_key_enc", kSealed)},
        {"secrets", field("encrypted_value", kSealed)},
        {"auth_providers", field("client_secret_enc", kSealed)},
        {"console_sessions", field("rdp_user_enc", kSealed)}},
       {{"keys", true}, {"secrets", true}, {"auth_providers", true}, {"console_sessions", true}}},
      {"none opened",
       {{"keys", field("private_key_enc", kSealedOther)}, {"secrets", field("encrypted_value", kSealedOther)}},
       {{"keys", false}, {"secrets", false}}},
      {"private_key_enc before passphrase_enc",
       {{"keys", R"({"passphrase_enc": ")" + kSealed + R"(", "private_key_enc": ")" + kSealedOther + R"("})"}},
       {{"keys", false}}},
      {"passphrase_enc when private_key_enc is missing",
       {{"keys", field("passphrase_enc", kSealed)}},
       {{"keys", true}}},
      {"upper-case digits",
       {{"secrets", field("encrypted_value",
                          [] {
                            std::string upper = kSealed;
                            for (char& c : upper) c = static_cast<char>(std::toupper(c));
                            return upper;
                          }())}},
       {{"secrets", true}}},
      {"56 digits open an empty secret", {{"secrets", field("encrypted_value", kSealedEmpty)}}, {{"secrets", true}}},
      {"57 digits are tried and fail",
       {{"secrets", field("encrypted_value", kSealedEmpty + "0")}},
       {{"secrets", false}}},
      {"55 digits are passed over",
       {{"keys", field("private_key_enc", hex55)},
        {"keys", field("private_key_enc", "not hex" + kSealed)},
        {"secrets", field("encrypted_value", kSealed)}},
       {{"secrets", true}}},
      {"embedded documents to any depth",
       {{"secrets", R"({"encrypted_value": {"v": 1, "inner": {"deeper": {"value": ")" + kSealed + R"("}}}})"}},
       {{"secrets", true}}},
      {"arrays and other types are not searched",
       {{"secrets", R"({"encrypted_value": [")" + kSealed + R"("]})"},
        {"secrets", R"({"encrypted_value": {"$binary": {"base64": "AAAA", "subType": "00"}}})"},
        {"secrets", R"({"other": ")" + kSealed + R"(", "encrypted_value": 5})"}},
       {}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TestDatabase db;
    for (const auto& [collection, json] : c.documents) insert(db, collection, json);
    const Archive archive(kFingerprint);
    const Result<VerifyReport> report = verify(archive.reader(), kKey, db.client(), db.name());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->keyMatch);
    EXPECT_EQ(report->probes, c.probes);
    EXPECT_EQ(report->probed, !c.probes.empty());
    EXPECT_EQ(report->probeDecrypted, !c.probes.empty() && std::ranges::all_of(c.probes, &ProbedCollection::decrypted));
    EXPECT_EQ(report->problems, probeProblems(c.probes));
    // What a backup makes of the same search: a key that opens nothing is
    // refused, one that opens some is warned about.
    const Result<std::vector<ProbedCollection>> probes = probeCiphertext(db.client(), db.name(), kKey);
    ASSERT_TRUE(probes) << probes.error().text();
    EXPECT_EQ(*probes, c.probes);
    std::vector<std::string> warnings;
    const Status judged =
        judgeBackupKey(*probes, db.name(), [&](std::string_view text) { warnings.emplace_back(text); });
    const bool opensNothing = !c.probes.empty() && std::ranges::none_of(c.probes, &ProbedCollection::decrypted);
    EXPECT_EQ(!judged, opensNothing);
    EXPECT_TRUE(judged || judged.error().is(kErrKeyOpensNothing));
    EXPECT_EQ(warnings.size(), !opensNothing && !probeProblems(c.probes).empty() ? 1U : 0U);
  }
}

// The probe stops at the first envelope, with most of the collection unread:
// the server's cursor is released, not left to time out.
TEST(Verify, ClosesTheCursorItStopsReading) {
  const TestDatabase db;
  insert(db, "keys", field("private_key_enc", kSealed));
  // Plain values in the field, so that the server's filter passes them on.
  for (int i = 0; i < 300; ++i) insert(db, "keys", R"({"private_key_enc": "plain"})");
  const Archive archive(kFingerprint);
  testing::CommandLog log(db.client());
  const Result<VerifyReport> report = verify(archive.reader(), kKey, db.client(), db.name());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->probeDecrypted);
  // One find for each of the four collections; only that of keys had more.
  EXPECT_EQ(log.named("find").size(), 4u);
  EXPECT_TRUE(log.named("getMore").empty());
  EXPECT_EQ(log.named("killCursors").size(), 1u);
}

TEST(Verify, ReportsTheKeyJudgementAndTheProbeTogether) {
  const TestDatabase db;
  insert(db, "keys", field("private_key_enc", kSealed));
  const struct {
    std::optional<std::string> archive;
    std::string key;
    bool opened;
    std::vector<std::string> problems;
  } cases[] = {
      {std::nullopt, kKey, true, {kNoFingerprint}},
      {kOtherFingerprint,
       kKey,
       true,
       {"key mismatch: archive fingerprint " + kOtherFingerprint + ", your key fingerprints as " + kFingerprint}},
      {kFingerprint,
       kOtherKey,
       false,
       {"key mismatch: archive fingerprint " + kFingerprint + ", your key fingerprints as " + kOtherFingerprint,
        "the key in hand does not decrypt live ciphertext in keys"}},
  };
  for (const auto& c : cases) {
    const Archive archive(c.archive);
    const Result<VerifyReport> report = verify(archive.reader(), c.key, db.client(), db.name());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->probed);
    EXPECT_EQ(report->probeDecrypted, c.opened);
    EXPECT_EQ(report->problems, c.problems);
  }
}

}  // namespace
}  // namespace kelvane::backup
