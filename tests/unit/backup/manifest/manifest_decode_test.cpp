/*
 * Checks decodeManifest against two tables, one of texts it accepts and one of texts it refuses.
 * An accepted case starts from a default Manifest, applies an edit and compares the whole struct,
 * so a field set by mistake fails as surely as one left out. A refused case compares the error
 * text. The last test passes decoded manifests on to check(), which is where a missing version is
 * caught.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backup/manifest.h"

namespace kelvane::backup {
namespace {

using Edit = std::function<void(Manifest&)>;

// These two helpers give a braced list its vector type. That matters most for empty lists:
// names({}) yields a list that is present but empty, where assigning a bare {} would clear the
// optional field.
std::vector<CollectionEntry> entries(std::vector<CollectionEntry> list) { return list; }
std::vector<std::string> names(std::vector<std::string> list) { return list; }

TEST(DecodeManifest, AcceptsWhatTheRulesAllow) {
  // Hex escapes in these literals take in every hex digit that follows. That is why the E after
  // \xaa is written \x45 and the b after \xff is written \x62; as plain letters they would become
  // part of the escape before them.
  const struct {
    std::string json;
    Edit expect;  // applied to a manifest whose fields are all zero
  } cases[] = {
      {"null", [](Manifest&) {}},
      {" \t\r\n{}\n ", [](Manifest&) {}},
      {R"({"format_version": 1, "created_at": "2025-03-01T04:05:06.1234567Z",
           "kelvane_version": "v0.2.0", "hostname": "unknown", "mongo_db": "control",
           "mongo_server_version": "7.0.12", "key_fingerprint": "ab",
           "collections": [{"name": "keys", "documents": 2, "bytes": 30, "sha256": "e3"}],
           "excluded": ["audit"]})",
       [](Manifest& m) {
         m.formatVersion = 1;
         // The fields are seconds since 1970, nanoseconds and the UTC offset in seconds. The
         // fraction .1234567 therefore becomes 123456700.
         m.createdAt = {1740801906, 123456700, 0};
         m.kelvaneVersion = "v0.2.0";
         m.hostname = "unknown";
         m.mongodb = "control";
         m.mongoServerVersion = "7.0.12";
         m.keyFingerprint = "ab";
         // An entry is listed as name, documents, bytes, sha256.
         m.collections = entries({{"keys", 2, 30, "e3"}});
         m.excluded = names({"audit"});
       }},
      // Names: exact, else regardless of case; underscores and hyphens count.
      {R"({"Format_Version": 1})", [](Manifest& m) { m.formatVersion = 1; }},
      {R"({"format_version": 2, "FORMAT_VERSION": 1})", [](Manifest& m) { m.formatVersion = 1; }},
      {R"({"formatversion": 1, "format-version": 2, "format_version ": 3})", [](Manifest&) {}},
      {"{\"\xe2\x84\xaa\x45Y_FINGERPRINT\": \"k\"}", [](Manifest& m) { m.keyFingerprint = "k"; }},
      {R"({"collections": [{"NAME": "a", "Sha256": "s", "DOCUMENTS": 4}]})",
       [](Manifest& m) {
         // Entry members are matched without regard to case as well, and the absent "bytes" stays
         // 0. Matching goes beyond ASCII: in the case above, the Kelvin sign U+212A stands for the
         // K of key_fingerprint.
         m.collections = entries({{"a", 4, 0, "s"}});
       }},
      // The cluster time of a snapshot, its names matched as the others are.
      {R"({"snapshot_time": {"t": 1767225600, "i": 3, "note": "x"}})",
       [](Manifest& m) { m.snapshotTime = ClusterTime{.t = 1767225600, .i = 3}; }},
      {R"({"Snapshot_Time": {"T": 4294967295, "I": 0}})",
       [](Manifest& m) { m.snapshotTime = ClusterTime{.t = 4294967295, .i = 0}; }},
      {R"({"snapshot_time": {"t": 1, "i": 2}, "snapshot_time": null})", [](Manifest&) {}},
      // Unknown members are ignored at every level, whatever they hold.
      {R"({"comment": {"format_version": 5, "list": [1, {"x": [[]]}]}, "format_version": 1,
           "collections": [{"name": "a", "extra": {"bytes": 9}, "owner": null}], "zz": [true]})",
       [](Manifest& m) {
         // The 5 inside "comment" and the 9 inside "extra" carry known names but sit in unknown
         // members, so neither may reach the manifest.
         m.formatVersion = 1;
         m.collections = entries({{"a", 0, 0, ""}});
       }},
      // The views, and a manifest name with an escaped zero byte, decoded as
      // written (the check refuses the name afterwards).
      {R"({"views": ["b", "a"], "collections": [{"name": "keys\u0000x"}]})",
       [](Manifest& m) {
         // The views keep the order of the text; decoding does not sort them.
         m.views = names({"b", "a"});
         // The length 6 is needed because a string built from the bare literal would end at the
         // zero byte and hold only "keys".
         m.collections = entries({{std::string("keys\0x", 6), 0, 0, ""}});
       }},
      {R"({"views": null})", [](Manifest&) {}},
      // Later duplicates win; a repeated list replaces the earlier one whole.
      {R"({"mongo_db": "a", "mongo_db": "b"})", [](Manifest& m) { m.mongodb = "b"; }},
      {R"({"collections": [{"name": "a", "bytes": 1}, {"name": "b"}],
           "collections": [{"documents": 5}]})",
       [](Manifest& m) {
         // Nothing of the first list survives. Merging by position would have given an entry named
         // "a" with 1 byte and 5 documents.
         m.collections = entries({{"", 5, 0, ""}});
       }},
      {R"({"collections": [{"name": "a", "name": "b", "bytes": 1, "bytes": 2}]})",
       [](Manifest& m) {
         // Inside one entry the later value wins for each member separately, giving the name "b"
         // and 2 bytes.
         m.collections = entries({{"b", 0, 2, ""}});
       }},
      {R"({"excluded": ["a", "b"], "excluded": []})", [](Manifest& m) { m.excluded = names({}); }},
      // null: an absent fingerprint or list, otherwise the field as it was.
      {R"({"key_fingerprint": "ab", "key_fingerprint": null})", [](Manifest&) {}},
      {R"({"hostname": "h", "hostname": null, "format_version": 1, "format_version": null,
           "created_at": "2025-03-01T04:05:06Z", "created_at": null})",
       [](Manifest& m) {
         // A null after a value leaves these three fields alone, in contrast to the fingerprint
         // above, which a null clears.
         m.hostname = "h";
         m.formatVersion = 1;
         m.createdAt = {1740801906, 0, 0};
       }},
      {R"({"collections": [{"name": "a"}], "collections": null, "excluded": null})", [](Manifest&) {}},
      {R"({"collections": [null, {"name": null, "bytes": null}], "excluded": ["a", null]})",
       [](Manifest& m) {
         // A null element keeps its place in the list as an empty entry or an empty string, so the
         // positions of later elements do not shift.
         m.collections = entries({{}, {}});
         m.excluded = names({"a", ""});
       }},
      {R"({"collections": [], "excluded": []})",
       [](Manifest& m) {
         // An empty array is not the same as null: the list is present with no elements, and the
         // comparison with an absent list would fail.
         m.collections = entries({});
         m.excluded = names({});
       }},
      // Integers across the whole signed 64-bit range.
      {R"({"format_version": 9223372036854775807})", [](Manifest& m) { m.formatVersion = INT64_MAX; }},
      {R"({"format_version": -9223372036854775808})", [](Manifest& m) { m.formatVersion = INT64_MIN; }},
      {R"({"format_version": -0})", [](Manifest&) {}},
      // created_at keeps its fraction and its offset.
      {R"({"created_at": "2025-03-01T06:05:06.5+02:00"})",
       [](Manifest& m) {
         // The seconds are in UTC: 06:05:06 less the offset of two hours is 04:05:06, the same
         // instant as in the first full example. The offset is kept beside it as 7200.
         m.createdAt = {1740801906, 500000000, 7200};
       }},
      {R"({"created_at": "2025-02-28T22:35:06-05:30"})",
       [](Manifest& m) {
         // A negative offset moves the instant forward, here over midnight: 22:35:06 plus 5 hours
         // 30 minutes is 04:05:06 on March 1. The offset is -(5 * 3600 + 30 * 60) = -19800.
         m.createdAt = {1740801906, 0, -19800};
       }},
      // Strings: escapes decoded, invalid UTF-8 and lone surrogates replaced.
      {R"({"hostname": "\u003chost\u003e \u0026 \"q\" \\ \n \ud83d\ude00"})",
       [](Manifest& m) { m.hostname = "<host> & \"q\" \\ \n \xf0\x9f\x98\x80"; }},
      {"{\"hostname\": \"a\xff\x62\xe2\x82\"}", [](Manifest& m) { m.hostname = "a\uFFFDb\uFFFD\uFFFD"; }},
      {R"({"hostname": "\ud800x\udc00\\ud800"})", [](Manifest& m) { m.hostname = "\uFFFDx\uFFFD\\ud800"; }},
      {"{\"hostname\xff\": \"x\", \"mongo_db\": \"\xc3\xa9\"}", [](Manifest& m) { m.mongodb = "\xc3\xa9"; }},
  };
  // In the string cases above each invalid byte gets its own U+FFFD, so the cut sequence e2 82
  // yields two. A member name with an invalid byte is a different name, which is why
  // "hostname\xff" sets nothing.
  for (const auto& c : cases) {
    Manifest expected;
    c.expect(expected);
    const Result<Manifest> decoded = decodeManifest(c.json);
    // The assertion stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(decoded) << c.json << "\n" << decoded.error().text();
    EXPECT_EQ(*decoded, expected) << c.json;
  }
}

TEST(DecodeManifest, RefusesWhatTheRulesForbid) {
  // Messages give the path to the wrong value, with list positions counted from 0, so the second
  // entry is collections[1]. A number is quoted as it was written, such as 1e0, while other values
  // are named by their kind.
  const struct {
    std::string json;
    std::string error;  // the whole text, or "parse error" for any syntax error
  } cases[] = {
      // Integers must be written as integers within the signed 64-bit range.
      {R"({"format_version": "1"})", R"("format_version" must be a signed 64-bit integer, not a string)"},
      {R"({"format_version": 1.0})", R"("format_version" must be a signed 64-bit integer, not 1.0)"},
      {R"({"format_version": 1e0})", R"("format_version" must be a signed 64-bit integer, not 1e0)"},
      {R"({"format_version": true})", R"("format_version" must be a signed 64-bit integer, not a boolean)"},
      {R"({"format_version": 9223372036854775808})",
       R"("format_version" must be a signed 64-bit integer, not 9223372036854775808)"},
      {R"({"format_version": -9223372036854775809})",
       R"("format_version" must be a signed 64-bit integer, not -9223372036854775809)"},
      {R"({"collections": [{"name": "a"}, {"documents": 1.5}]})",
       R"("collections[1].documents" must be a signed 64-bit integer, not 1.5)"},
      // Text needs strings, lists need arrays, entries need objects.
      {R"({"hostname": 1})", R"("hostname" must be a string, not 1)"},
      {R"({"key_fingerprint": ["ab"]})", R"("key_fingerprint" must be a string, not an array)"},
      {R"({"collections": [{"sha256": {}}]})", R"("collections[0].sha256" must be a string, not an object)"},
      {R"({"collections": {"name": "a"}})", R"("collections" must be an array, not an object)"},
      {R"({"collections": ["keys"]})", R"("collections[0]" must be an object, not a string)"},
      {R"({"excluded": "audit"})", R"("excluded" must be an array, not a string)"},
      {R"({"excluded": ["a", 2]})", R"("excluded[1]" must be a string, not 2)"},
      {R"({"views": ["a", {}]})", R"("views[1]" must be a string, not an object)"},
      {R"({"views": "a"})", R"("views" must be an array, not a string)"},
      {R"({"snapshot_time": [1, 2]})", R"("snapshot_time" must be an object, not an array)"},
      {R"({"snapshot_time": {"t": 4294967296, "i": 0}})",
       R"("snapshot_time.t" must be an unsigned 32-bit integer, not 4294967296)"},
      {R"({"snapshot_time": {"t": 1, "i": -1}})", R"("snapshot_time.i" must be an unsigned 32-bit integer, not -1)"},
      {R"({"snapshot_time": {"t": 1}})", R"("snapshot_time" must have both "t" and "i")"},
      // The first wrong value is the one reported.
      {R"({"hostname": 1, "mongo_db": 2})", R"("hostname" must be a string, not 1)"},
      // created_at must be an RFC 3339 date and time.
      {R"({"created_at": 5})", R"("created_at" must be a string, not 5)"},
      {R"({"created_at": "yesterday"})", R"("created_at" must be an RFC 3339 date and time, not "yesterday")"},
      {R"({"created_at": "2025-03-01T04:05:06"})",
       R"("created_at" must be an RFC 3339 date and time, not "2025-03-01T04:05:06")"},
      {R"({"created_at": "2025-02-29T00:00:00Z"})",
       R"("created_at" must be an RFC 3339 date and time, not "2025-02-29T00:00:00Z")"},
      // Exactly one value, and an object or null.
      {"[]", R"("the manifest" must be an object, not an array)"},
      {"1", R"("the manifest" must be an object, not 1)"},
      {R"("manifest")", R"("the manifest" must be an object, not a string)"},
      {"", "parse error"},
      {"  \n", "parse error"},
      {"{", "parse error"},
      {R"({"format_version": 1} x)", "parse error"},
      {R"({"format_version": 1}{})", "parse error"},
      {"null null", "parse error"},
      {R"({"format_version": 1,})", "parse error"},
      {R"({"format_version": 01})", "parse error"},
      {"{'format_version': 1}", "parse error"},
      {"{\"hostname\": \"a\nb\"}", "parse error"},
      {"{\xff}", "parse error"},
      {"{} // comment", "parse error"},
      // A syntax error anywhere outranks a wrong value before it.
      {R"({"format_version": "1", )", "parse error"},
      {"\xEF\xBB\xBF{}", "invalid character U+FEFF (byte order mark) at the start of the text"},
      // A zero byte does not end the text: what follows it is still trailing text.
      {std::string("{\"format_version\": 1}\0{\"format_version\": 2}", 43),
       "invalid character U+0000 at byte offset 21"},
      {std::string("null\0", 5), "invalid character U+0000 at byte offset 4"},
      {std::string("{\"hostname\": \"a\0\"}", 18), "invalid character U+0000 at byte offset 15"},
  };
  for (const auto& c : cases) {
    const Result<Manifest> decoded = decodeManifest(c.json);
    ASSERT_FALSE(decoded) << c.json;
    // For syntax errors only the start of the message is compared, so the position and detail
    // after it may vary. The byte order mark and the zero byte have messages of their own,
    // compared in full; offsets count from 0, so the zero byte after the 21 bytes of
    // {"format_version": 1} is at offset 21.
    if (c.error == "parse error") {
      EXPECT_TRUE(decoded.error().text().starts_with("parse error at ")) << c.json << "\n" << decoded.error().text();
    } else {
      EXPECT_EQ(decoded.error().text(), c.error) << c.json;
    }
  }
}

// Decoding does not insist on a version. It leaves the field at 0, which check() then refuses, so
// a successful decode alone does not show that the archive can be read.
TEST(DecodeManifest, BareNullAndMissingVersionFailTheCheckAsVersionZero) {
  for (const std::string json : {"null", R"({"collections": []})"}) {
    const Result<Manifest> decoded = decodeManifest(json);
    ASSERT_TRUE(decoded);
    const Status checked = decoded->check();
    ASSERT_FALSE(checked);
    // The sentinel lets a caller recognise the refusal without comparing its text.
    EXPECT_TRUE(checked.error().is(kErrFormatVersion));
    EXPECT_EQ(checked.error().text(),
              "unsupported archive format version: archive is version 0, this build reads version 1");
  }
}

}  // namespace
}  // namespace kelvane::backup
