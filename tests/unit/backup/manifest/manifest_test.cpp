/*
 * Checks the written form of a manifest and the rules it has to meet before use. The marshalling
 * tests start from one example manifest, change a few fields and compare the text or a part of it,
 * covering layout, escaping and times. A round trip then feeds that text to decodeManifest and
 * expects an equal struct. The remaining tests call check(), which judges the version and the
 * names of collections and views.
 */
#include "backup/manifest.h"

#include <gtest/gtest.h>

namespace kelvane::backup {
namespace {

// The first test repeats this digest literally in its expected text, so the two have to change
// together.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// 2025-03-01T04:05:06.1234567Z
constexpr Timestamp kCreated{1740801906, 123456700, 0};

// The fingerprint, the views and the snapshot time stay unset here. Both lists are present, which
// lets tests append through m.collections-> without creating the list first. Each call returns a
// fresh manifest, so edits do not carry over between cases.
Manifest exampleManifest() {
  Manifest m;
  m.formatVersion = 1;
  m.createdAt = kCreated;
  m.kelvaneVersion = "v0.2.0";
  m.hostname = "unknown";
  m.mongodb = "control";
  m.mongoServerVersion = "7.0.12";
  m.collections = std::vector<CollectionEntry>{{"keys", 0, 0, std::string(kEmptySha256)}};
  m.excluded = std::vector<std::string>{};
  return m;
}

// The absent fields differ in form: an unset fingerprint is written as null, while unset views and
// an unset snapshot time leave out their keys altogether. The text ends at the closing brace with
// no newline.
TEST(MarshalManifest, WritesTheDocumentedExampleByteForByte) {
  const std::string expected = R"({
  "format_version": 1,
  "created_at": "2025-03-01T04:05:06.1234567Z",
  "kelvane_version": "v0.2.0",
  "hostname": "unknown",
  "mongo_db": "control",
  "mongo_server_version": "7.0.12",
  "key_fingerprint": null,
  "collections": [
    {
      "name": "keys",
      "documents": 0,
      "bytes": 0,
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    }
  ],
  "excluded": []
})";
  const Result<std::string> text = marshalManifest(exampleManifest());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, expected);
}

TEST(MarshalManifest, WritesEveryListFormAndTheFingerprint) {
  Manifest m = exampleManifest();
  m.keyFingerprint = "ab";
  m.collections = std::vector<CollectionEntry>{{"a", 1, 2, "x"}, {"b", 3, 4, "y"}};
  m.excluded = std::vector<std::string>{"audit", "tmp"};
  // The raw string opens with a newline, so the match starts at the beginning of a line. Comparing
  // only the end of the text leaves the fields before the fingerprint to the test above.
  const std::string lists = R"(
  "key_fingerprint": "ab",
  "collections": [
    {
      "name": "a",
      "documents": 1,
      "bytes": 2,
      "sha256": "x"
    },
    {
      "name": "b",
      "documents": 3,
      "bytes": 4,
      "sha256": "y"
    }
  ],
  "excluded": [
    "audit",
    "tmp"
  ]
})";
  Result<std::string> text = marshalManifest(m);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(lists)) << *text;

  m.views = std::vector<std::string>{"active<users>"};
  text = marshalManifest(m);
  ASSERT_TRUE(text);
  // The views come after the excluded list, and names inside a list are escaped like any other
  // text.
  EXPECT_TRUE(text->ends_with("    \"tmp\"\n  ],\n  \"views\": [\n    \"active\\u003cusers\\u003e\"\n  ]\n}")) << *text;
  m.snapshotTime = ClusterTime{.t = 1767225600, .i = 3};
  text = marshalManifest(m);
  ASSERT_TRUE(text);
  // The snapshot time comes last. The bracket before it closes the views, which are still set at
  // this point.
  EXPECT_TRUE(text->ends_with("  ],\n  \"snapshot_time\": {\n    \"t\": 1767225600,\n    \"i\": 3\n  }\n}")) << *text;
  // Without this reset the text would still end with the snapshot time and the comparison with
  // lists below would fail.
  m.snapshotTime.reset();
  // No view, no key: archives of databases without views keep their bytes.
  m.views = std::vector<std::string>{};
  EXPECT_TRUE(marshalManifest(m)->ends_with(lists));

  // Present but empty is written as [], absent as null. For the views, both states leave the key
  // out.
  m.collections = std::vector<CollectionEntry>{};
  m.excluded.reset();
  m.views.reset();
  text = marshalManifest(m);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\n  \"collections\": [],\n  \"excluded\": null\n}")) << *text;
}

// The "hostname" line of the written text.
std::string writtenHostname(std::string hostname) {
  Manifest m = exampleManifest();
  m.hostname = std::move(hostname);
  const std::string text = marshalManifest(m).value();
  // 12 is the length of the searched text: ten characters for the quoted name, then the colon and
  // the space.
  const std::size_t start = text.find("\"hostname\": ") + 12;
  // The value ends at the first comma followed by a line break. A line break inside the hostname
  // cannot end it early, because it is written as the two characters \n.
  return text.substr(start, text.find(",\n", start) - start);
}

TEST(MarshalManifest, EscapesTextFields) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\"quoted\" back\\slash", R"("\"quoted\" back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"h\xc3\xb4te \xe6\x97\xa5 \xf0\x9f\x98\x80 \x7f", "\"h\xc3\xb4te \xe6\x97\xa5 \xf0\x9f\x98\x80 \x7f\""},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(writtenHostname(c.in), c.out) << c.in;
}

TEST(MarshalManifest, WritesCreatedAtAsRfc3339) {
  // The fraction is as short as its value allows: 100000000 nanoseconds give .1, and zero gives
  // none. The nanoseconds count forward from the second even before 1970, so second -1 with half a
  // second more is 23:59:59.5.
  const struct {
    Timestamp at;
    std::string written;
  } cases[] = {
      {{1740801906, 0, 0}, "2025-03-01T04:05:06Z"},
      {{1740801906, 100000000, 0}, "2025-03-01T04:05:06.1Z"},
      {{1740801906, 1, 0}, "2025-03-01T04:05:06.000000001Z"},
      {{1740801906, 999999999, 0}, "2025-03-01T04:05:06.999999999Z"},
      {{1740801906, 0, 7200}, "2025-03-01T06:05:06+02:00"},
      {{1740801906, 0, -(5 * 3600 + 30 * 60)}, "2025-02-28T22:35:06-05:30"},
      {{-1, 500000000, 0}, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    Manifest m = exampleManifest();
    m.createdAt = c.at;
    const Result<std::string> text = marshalManifest(m);
    ASSERT_TRUE(text) << c.written;
    // The closing quote, comma and line break are part of the search, so extra digits or a
    // different offset after the expected time would not pass.
    EXPECT_NE(text->find("\"created_at\": \"" + c.written + "\",\n"), std::string::npos) << *text;
  }
}

TEST(MarshalManifest, RefusesATimeOutsideFourDigitYears) {
  // These are the first second that can be written and the first that cannot. An offset shifts the
  // year: the last second of 9999 at +60 seconds falls in year 10000, and the first second of year
  // 0 at -60 falls before it.
  constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
  constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  const struct {
    Timestamp at;
    bool writable;
  } cases[] = {
      {{kYear0, 0, 0}, true},      {{kYear0 - 1, 999999999, 0}, false}, {{kYear10000 - 1, 999999999, 0}, true},
      {{kYear10000, 0, 0}, false}, {{kYear10000 - 1, 0, 60}, false},  // the local year decides
      {{kYear0, 0, -60}, false},   {{INT64_MAX, 0, 0}, false},          {{INT64_MIN, 0, 0}, false},
  };
  for (const auto& c : cases) {
    Manifest m = exampleManifest();
    m.createdAt = c.at;
    const Result<std::string> text = marshalManifest(m);
    EXPECT_EQ(text.has_value(), c.writable) << c.at.seconds;
    if (!text) {
      EXPECT_EQ(text.error().text(), "created_at: year outside of range [0,9999]");
    }
  }
}

TEST(Manifest, RoundTripsThroughItsText) {
  Manifest m = exampleManifest();
  m.createdAt = {1740801906, 120000000, -3600};
  m.hostname = "db<1>&\"x\"\u2028";
  m.keyFingerprint = std::string(64, 'a');
  // Neither writing nor reading judges the counts: -1 documents and the largest 64-bit size come
  // back unchanged.
  m.collections = std::vector<CollectionEntry>{{"a.b", 7, 1234, "s"}, {"x y", -1, INT64_MAX, ""}};
  m.excluded = std::vector<std::string>{"a/b", ""};
  m.views = std::vector<std::string>{"A view", "b"};
  m.snapshotTime = ClusterTime{.t = UINT32_MAX, .i = 0};
  // Equality covers the offset and the fraction too, so the time has to return as it was given and
  // not merely as the same instant.
  const Result<Manifest> decoded = decodeManifest(marshalManifest(m).value());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, m);
}

TEST(ManifestCheck, AcceptsVersionOneAndUsableNames) {
  Manifest m = exampleManifest();
  m.collections = std::vector<CollectionEntry>{};
  // Single dots are fine at the start, in the middle and at the end; the refused names below
  // include those with two in a row.
  for (const std::string& name : std::vector<std::string>{".hidden", "a.b", "x:y", "a b", "trailing.",
                                                          "\xc3\xa9t\xc3\xa9", std::string(200, 'n')}) {
    m.collections->push_back({name, 0, 0, ""});
  }
  m.excluded = std::vector<std::string>{"a/b", "..", ""};  // never checked
  EXPECT_TRUE(m.check());
  // An absent list passes the check just as an empty one does.
  m.collections.reset();
  EXPECT_TRUE(m.check());
}

TEST(ManifestCheck, RefusesWrongVersionsAndUnusableNames) {
  const Sentinel* const version = &kErrFormatVersion;
  const Sentinel* const name = &kErrBadCollectionName;
  // The version is judged before the names: the row with version 2 and an empty name reports the
  // version. Unusable names are quoted with escapes, so a line break or a zero byte shows up in
  // the message as \n or \x00.
  const struct {
    std::int64_t version;
    std::vector<std::string> names;
    const Sentinel* sentinel;
    std::string text;
  } cases[] = {
      {0, {}, version, "unsupported archive format version: archive is version 0, this build reads version 1"},
      {2, {""}, version, "unsupported archive format version: archive is version 2, this build reads version 1"},
      {-1, {}, version, "unsupported archive format version: archive is version -1, this build reads version 1"},
      {1, {""}, name, "manifest names an unusable collection: a collection entry has no name"},
      {1, {"."}, name, R"(manifest names an unusable collection: ".")"},
      {1, {".."}, name, R"(manifest names an unusable collection: "..")"},
      {1, {"..."}, name, R"(manifest names an unusable collection: "...")"},
      {1, {"a/b"}, name, R"(manifest names an unusable collection: "a/b")"},
      {1, {"a\\b"}, name, R"(manifest names an unusable collection: "a\\b")"},
      {1, {"a..b"}, name, R"(manifest names an unusable collection: "a..b")"},
      {1, {"/"}, name, R"(manifest names an unusable collection: "/")"},
      {1, {"ok", "x\xff/\n", "a/b"}, name, R"(manifest names an unusable collection: "x\xff/\n")"},
      // A zero byte would end the member's path early: "keys\0x" would load keys.
      {1, {std::string("keys\0x", 6)}, name, R"(manifest names an unusable collection: "keys\x00x")"},
      {1, {std::string("\0", 1)}, name, R"(manifest names an unusable collection: "\x00")"},
  };
  for (const auto& c : cases) {
    Manifest m = exampleManifest();
    m.formatVersion = c.version;
    // The names go after the usable "keys" entry of the example. The first unusable one is
    // reported, so with "ok", "x\xff/\n" and "a/b" the message quotes the second.
    for (const std::string& n : c.names) m.collections->push_back({n, 0, 0, ""});
    const Status status = m.check();
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().text(), c.text);
    EXPECT_TRUE(status.error().is(*c.sentinel)) << c.text;
  }
}

// A view's name names its options member, so it is checked like a collection's.
TEST(ManifestCheck, RefusesAnUnusableViewName) {
  Manifest m = exampleManifest();
  // The usable name in front shows that the check goes on past the first view.
  m.views = std::vector<std::string>{"fine", "../escape"};
  const Status status = m.check();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), R"(manifest names an unusable collection: "../escape")");
  m.views = std::vector<std::string>{"fine"};
  EXPECT_TRUE(m.check());
}

}  // namespace
}  // namespace kelvane::backup
