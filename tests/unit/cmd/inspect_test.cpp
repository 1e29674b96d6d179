#include "cmd/inspect.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace kelvane::cmd {
namespace {

const std::string kFingerprint = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

backup::Manifest sample() {
  backup::Manifest manifest;
  manifest.formatVersion = 1;
  manifest.createdAt = Timestamp{1767225600, 123456789, 0};  // 2026-01-01T00:00:00.123456789Z
  manifest.kelvaneVersion = "v0.2.0";
  manifest.hostname = "ops-1";
  manifest.mongodb = "control";
  manifest.mongoServerVersion = "7.0.12";
  manifest.keyFingerprint = kFingerprint;
  manifest.collections = std::vector<backup::CollectionEntry>{
      {"keys", 12, 3072, "sha"},
      {"users", 1500, 1258291, "sha"},
  };
  manifest.excluded = std::vector<std::string>{};
  return manifest;
}

std::string rendered(const backup::Manifest& manifest) {
  std::ostringstream out;
  renderManifest(out, manifest);
  return out.str();
}

TEST(RenderManifest, PrintsEveryLine) {
  EXPECT_EQ(rendered(sample()),
            "Created       2026-01-01 00:00:00 UTC\n"
            "Database      control\n"
            "MongoDB       7.0.12\n"
            "Written by    kelvanectl v0.2.0 on ops-1\n"
            "Format        version 1\n"
            "Key           " +
                kFingerprint +
                "\n"
                "Snapshot      none - the collections were read one after another\n"
                "\n"
                "2 collections, 1512 documents, 1.2 MB\n"
                "\n"
                "COLLECTION  DOCUMENTS  SIZE\n"
                "keys        12         3.0 KB\n"
                "users       1500       1.2 MB\n");
}

// Each case changes the sample and names the lines that change with it.
TEST(RenderManifest, Variations) {
  const struct {
    const char* what;
    void (*change)(backup::Manifest&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"no fingerprint",
       [](backup::Manifest& m) { m.keyFingerprint.reset(); },
       {"Key           none recorded - this archive cannot be checked against any KEY_ENCRYPTION_KEY\n"},
       {kFingerprint}},
      {"an empty fingerprint",
       [](backup::Manifest& m) { m.keyFingerprint = ""; },
       {"\nKey           \nSnapshot      "},
       {"none recorded"}},
      {"exclusions",
       [](backup::Manifest& m) {
         m.excluded = std::vector<std::string>{"audit", " spaced ", "x,y"};
       },
       {"Key           " + kFingerprint + "\nExcluded      audit,  spaced , x,y\nSnapshot      "},
       {}},
      {"no exclusions recorded", [](backup::Manifest& m) { m.excluded.reset(); }, {}, {"Excluded", "Views"}},
      {"views recorded",
       [](backup::Manifest& m) {
         m.views = std::vector<std::string>{"active_users", "by\nday"};
       },
       {"Views         active_users, by\\nday\nSnapshot      "},
       {}},
      {"a snapshot time",
       [](backup::Manifest& m) { m.snapshotTime = backup::ClusterTime{.t = 1767225600, .i = 3}; },
       {"Key           " + kFingerprint +
        "\nSnapshot      cluster time 1767225600.3 (2026-01-01 00:00:00 UTC), every collection read at it\n\n2 "
        "collections"},
       {"none -"}},
      {"a created time with an offset",
       [](backup::Manifest& m) {
         m.createdAt = {1767261600, 0, 7200};
       },
       {"Created       2026-01-01 10:00:00 UTC\n"},
       {"12:00"}},
      {"a created time west of UTC across midnight",
       [](backup::Manifest& m) {
         m.createdAt = {1767225599, 0, -18000};
       },
       {"Created       2025-12-31 23:59:59 UTC\n"},
       {}},
      {"one collection",
       [](backup::Manifest& m) { m.collections->pop_back(); },
       {"\n1 collections, 12 documents, 3.0 KB\n\n"},
       {"users"}},
      {"no collections",
       [](backup::Manifest& m) { m.collections->clear(); },
       {"\n0 collections, 0 documents, 0 B\n\nCOLLECTION  DOCUMENTS  SIZE\n"},
       {"keys"}},
      {"a null collection list",
       [](backup::Manifest& m) { m.collections.reset(); },
       {"\n0 collections, 0 documents, 0 B\n\nCOLLECTION  DOCUMENTS  SIZE\n"},
       {}},
      {"a long collection name",
       [](backup::Manifest& m) {
         m.collections->push_back({"a_rather_long_collection", 0, 0, "sha"});
       },
       {"COLLECTION                DOCUMENTS  SIZE\n"
        "keys                      12         3.0 KB\n"
        "users                     1500       1.2 MB\n"
        "a_rather_long_collection  0          0 B\n"},
       {}},
      {"control characters in the archive's texts",
       [](backup::Manifest& m) {
         m.mongodb = "con\ntrol";
         m.hostname = "ops\x1b[2J";
         m.keyFingerprint = "fp\rKey           forged";
         m.excluded = std::vector<std::string>{"a\tb"};
         m.collections->front().name = "ke\tys\n";
       },
       {"Database      con\\ntrol\n", "Written by    kelvanectl v0.2.0 on ops\\x1b[2J\n",
        "Key           fp\\rKey           forged\n", "Excluded      a\\tb\n",
        "COLLECTION  DOCUMENTS  SIZE\n"
        "ke\\tys\\n    12         3.0 KB\n"},
       {"\x1b", "\r", "\t"}},
      {"counts whose sum leaves 64 bits",
       [](backup::Manifest& m) {
         for (auto& entry : *m.collections) entry.documents = std::numeric_limits<std::int64_t>::max();
       },
       {"2 collections, 18446744073709551614 documents, 1.2 MB\n"},
       {}},
  };
  for (const auto& c : cases) {
    backup::Manifest manifest = sample();
    c.change(manifest);
    const std::string text = rendered(manifest);
    for (const std::string& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << c.what << "\n" << text;
    for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << c.what << "\n" << text;
  }
}

}  // namespace
}  // namespace kelvane::cmd
