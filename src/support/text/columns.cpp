/*
 * Pads tab-separated text in two passes: the first measures all lines to find each column's width,
 * the second writes them out with padding. The cells are views into the caller's text, so none is
 * copied before the output is built.
 */
#include "support/text/columns.h"

#include <algorithm>
#include <vector>

#include "support/text/utf8.h"

namespace kelvane {
namespace {

constexpr std::size_t kPadding = 2;

struct Line {
  std::vector<std::string_view> cells;  // the tab-terminated cells
  std::string_view rest;                // what follows the last tab
  bool ended;                           // a line break closed the line
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view row = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The last line may lack its line break; remembering that lets the output end just as the
    // input did.
    Line line{{}, {}, end != std::string_view::npos};
    for (std::size_t tab; (tab = row.find('\t')) != std::string_view::npos;) {
      line.cells.push_back(row.substr(0, tab));
      row.remove_prefix(tab + 1);
    }
    line.rest = row;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string alignColumns(std::string_view text) {
  const std::vector<Line> lines = splitLines(text);
  std::vector<std::size_t> widths;
  for (const Line& line : lines) {
    if (widths.size() < line.cells.size()) widths.resize(line.cells.size(), 0);
    for (std::size_t i = 0; i < line.cells.size(); ++i) {
      widths[i] = std::max(widths[i], utf8::characterCount(line.cells[i]) + kPadding);
    }
  }
  std::string out;
  for (const Line& line : lines) {
    for (std::size_t i = 0; i < line.cells.size(); ++i) {
      out += line.cells[i];
      // The subtraction cannot wrap, as the width is at least this cell's count plus 2. Cells "ab"
      // and "abcd" share the width 6 and get 4 and 2 spaces.
      out.append(widths[i] - utf8::characterCount(line.cells[i]), ' ');
    }
    out += line.rest;
    if (line.ended) out += '\n';
  }
  return out;
}

}  // namespace kelvane
