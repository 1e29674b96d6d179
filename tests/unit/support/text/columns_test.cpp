#include "support/text/columns.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(AlignColumns, PadsEveryColumnToItsWidestCellPlusTwo) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"COLLECTION\tDOCUMENTS\tSIZE\n", "COLLECTION  DOCUMENTS  SIZE\n"},
      {"COLLECTION\tDOCUMENTS\tSIZE\nkeys\t12\t3.0 KB\nusers\t1500\t1.2 MB\n",
       "COLLECTION  DOCUMENTS  SIZE\n"
       "keys        12         3.0 KB\n"
       "users       1500       1.2 MB\n"},
      // A long cell widens its column on every line; the last cell is never padded.
      {"A\tB\nlong_collection_name\tx\n", "A                     B\nlong_collection_name  x\n"},
      // Widths count characters, not bytes.
      {"caf\xc3\xa9\tx\nab\ty\n", "caf\xc3\xa9  x\nab    y\n"},
      // Lines with fewer cells leave the later columns alone.
      {"a\tb\tc\nlonger\n", "a  b  c\nlonger\n"},
      {"a\tb\tc\nx\ty\n", "a  b  c\nx  y\n"},
      // Empty cells still take their column's width.
      {"\tx\nab\ty\n", "    x\nab  y\n"},
      {"a\t\n", "a  \n"},
      // A final line without a line break stays without one.
      {"a\tb\nccc\td", "a    b\nccc  d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alignColumns(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kelvane
