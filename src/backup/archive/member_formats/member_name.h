#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.h"

namespace kelvane::backup {

// The member that holds the manifest.
inline constexpr std::string_view kManifestMember = "manifest.json";

// What a member of the archive holds, as its name tells.
enum class MemberKind {
  kCollection,  // "collections/<name>.bson", the collection's documents
  kIndexes,     // "indexes/<name>.json", its index specifications
  kOptions,     // "options/<name>.json", its options or a view's definition
  kManifest,    // "manifest.json"
  kOther,       // any other name, which the archive carries but nothing reads
};

struct ParsedMember {
  MemberKind kind = MemberKind::kOther;
  std::string collection;  // the name of the collection or view; empty for the manifest and others
};

// The kind and collection of a member named as the writer names them
// (collectionMember, indexMember, optionsMember in backup/archive.h), the one
// place that reads the scheme back. `member` is a name memberName gave.
ParsedMember parseMember(std::string_view member);

// The name under which the reader files a tar entry: the stored name cleaned
// as a "/"-separated path below a root, so that "/etc/x" is "etc/x",
// "../../x" is "x" and "./a//b" is "a/b". A name that cleans to the root
// itself ("", ".", "/", "a/..") names no member and fails as
// "archive member %q escapes the extraction directory".
Result<std::string> memberName(std::string_view stored);

}  // namespace kelvane::backup
