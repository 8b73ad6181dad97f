/*
 * Checks the table's exact text, borders and padding included, by rendering into a StringWriter.
 * One table-driven test covers the layouts, and a second one covers the row that Append refuses.
 */
#include "internal/texttable/texttable.h"

#include <gtest/gtest.h>

namespace ostrel::texttable {
namespace {

TEST(TextTableTest, Layouts) {
  struct Case {
    std::string name;
    Style style;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  // In the first case "20_second_é" is 11 code points, so its border has 13 dashes; counting bytes
  // would give 14. In the second, the 15-letter word widens the column past max_width, while the
  // other cell still wraps at 10.
  const std::vector<Case> cases = {
      {"bordered, short row filled, code points counted",
       {},
       {"Migration", "Applied"},
       {{"1_first", "no"}, {"20_second_é"}},
       "+-------------+---------+\n"
       "| MIGRATION   | APPLIED |\n"
       "+-------------+---------+\n"
       "| 1_first     | no      |\n"
       "| 20_second_é |         |\n"
       "+-------------+---------+\n"},
      {"wrapped at blanks, an overlong word kept whole",
       {.max_width = 10},
       {"a", "b"},
       {{"one two three four", "x"}, {"abcdefghijklmno", "y"}},
       "+-----------------+---+\n"
       "| A               | B |\n"
       "+-----------------+---+\n"
       "| one two         | x |\n"
       "| three four      |   |\n"
       "| abcdefghijklmno | y |\n"
       "+-----------------+---+\n"},
      {"header alone", {}, {"x"}, {}, "+---+\n| X |\n+---+\n"},
      {"no borders, header as given",
       {.borders = false, .upper_case_header = false},
       {"Name", "Address"},
       {{"a", "unix:/s"}, {"long name", "x"}},
       "Name        Address\n"
       "a           unix:/s\n"
       "long name   x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    Table t(out, c.style);
    t.SetHeader(c.header);
    // An Error converts to true on failure, so ASSERT_FALSE means success; a failure here ends the
    // whole test, later cases included.
    for (const auto& row : c.rows) ASSERT_FALSE(t.Append(row));
    ASSERT_FALSE(t.Render());
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(TextTableTest, RowWiderThanHeaderFails) {
  StringWriter out;
  Table t(out);
  t.SetHeader({"a"});
  EXPECT_EQ(t.Append({"1", "2"}).Message(), "row of 2 cells in a table of 1 columns");
}

}  // namespace
}  // namespace ostrel::texttable
