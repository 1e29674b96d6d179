#include "backup/archive/member_formats/member_name.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "backup/archive.h"
#include "support/text/quote.h"

namespace kelvane::backup {
namespace {

// Each kind of member named after its collection, by the folder and the
// extension around the collection's name.
struct MemberScheme {
  MemberKind kind;
  std::string_view folder;
  std::string_view extension;

  std::string name(std::string_view collection) const { return fmt::format("{}{}{}", folder, collection, extension); }
};
constexpr MemberScheme kCollections{MemberKind::kCollection, "collections/", ".bson"};
constexpr MemberScheme kIndexes{MemberKind::kIndexes, "indexes/", ".json"};
constexpr MemberScheme kOptions{MemberKind::kOptions, "options/", ".json"};
constexpr std::array kSchemes{kCollections, kIndexes, kOptions};

}  // namespace

std::string collectionMember(std::string_view name) { return kCollections.name(name); }
std::string indexMember(std::string_view name) { return kIndexes.name(name); }
std::string optionsMember(std::string_view name) { return kOptions.name(name); }

ParsedMember parseMember(std::string_view member) {
  if (member == kManifestMember) return {.kind = MemberKind::kManifest, .collection = {}};
  for (const MemberScheme& scheme : kSchemes) {
    if (member.starts_with(scheme.folder) && member.ends_with(scheme.extension)) {
      const std::string_view inside =
          member.substr(scheme.folder.size(), member.size() - scheme.folder.size() - scheme.extension.size());
      return {.kind = scheme.kind, .collection = std::string(inside)};
    }
  }
  return {};
}

// Repeated separators collapse, "." goes, and ".." removes the element before
// it but never climbs above the root. A backslash is no separator.
Result<std::string> memberName(std::string_view stored) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= stored.size()) {
    const std::size_t end = std::min(stored.find('/', start), stored.size());
    const std::string_view element = stored.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(element);
  }
  if (kept.empty()) {
    // The message keeps the words readers of older versions were given.
    return fail(fmt::format("archive member {} escapes the extraction directory", quote(stored)));
  }
  std::string out;
  for (const std::string_view element : kept) {
    if (!out.empty()) out += '/';
    out += element;
  }
  return out;
}

}  // namespace kelvane::backup
