#include "backup/archive/member_name.h"

#include <fmt/format.h>

#include <vector>

#include "support/text/quote.h"

namespace kelvane::backup {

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
