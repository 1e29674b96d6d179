#include <fmt/format.h>

#include <vector>

#include "backup/archive.h"
#include "support/quote.h"

namespace kelvane::backup {
namespace {

// Lexical cleaning of a "/"-separated path: repeated separators collapse,
// "." goes, ".." removes the element before it and never climbs above a
// leading "/". Nothing left is "/" for a rooted path and "." otherwise.
std::string cleanSlashPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

// The host's only separator is "/", so the member name's separators need no
// translation and the host's cleaning is the same lexical cleaning.
Result<std::filesystem::path> safeJoin(const std::filesystem::path& dir, std::string_view name) {
  const std::string inside = cleanSlashPath("/" + std::string(name)).substr(1);
  const std::string base = cleanSlashPath(dir.native());
  const std::string joined = inside.empty() ? base : cleanSlashPath(base + "/" + inside);
  if (!joined.starts_with(base + "/")) {
    return fail(fmt::format("archive member {} escapes the extraction directory", quote(name)));
  }
  return std::filesystem::path(joined);
}

}  // namespace kelvane::backup
