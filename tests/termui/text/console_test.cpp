#include "termui/text/console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace termui {
namespace {

std::vector<std::string> texts(const std::vector<Strip>& rows) {
  std::vector<std::string> out;
  for (const Strip& r : rows) out.push_back(r.text());
  return out;
}

std::vector<int> widths(const std::vector<Strip>& rows) {
  std::vector<int> out;
  for (const Strip& r : rows) {
    EXPECT_EQ(Strip(r.segments()).cell_length(), r.cell_length()) << "cached width must match the cells";
    out.push_back(r.cell_length());
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(ConsoleTest, FoldsAndWraps) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    Rows want;
  };
  const Case cases[] = {
      {"empty", "", 10, {""}},
      {"fits", "hello", 10, {"hello"}},
      {"exact", "0123456789", 10, {"0123456789"}},
      {"25 letters", std::string(25, 'a'), 10, {std::string(10, 'a'), std::string(10, 'a'), "aaaaa"}},
      {"line feeds", "a\n\nb\n", 10, {"a", "", "b", ""}},
      {"words", "hello world foo", 8, {"hello ", "world ", "foo"}},
      {"trailing blanks past the edge go", "abc        ", 5, {"abc  "}},
      {"long word after a short one", "ab cdefghijkl", 5, {"ab ", "cdefg", "hijkl"}},
      {"wide char moves down", "abcd漢", 5, {"abcd", "漢"}},
      {"wide chars fold", "漢字漢字漢", 4, {"漢字", "漢字", "漢"}},
      {"wide chars odd width", "漢字漢", 5, {"漢字", "漢"}},
      {"width 0 counts as 1", "ab", 0, {"a", "b"}},
      {"wide char at width 1", "a漢", 1, {"a", "漢"}},
      {"combining stays with its base", "abe\xCC\x81" "d", 3, {"abe\xCC\x81", "d"}},
      {"tab stops", "a\tb", 20, {"a       b"}},
      {"tab after 8", "12345678\tx", 20, {"12345678        x"}},
      {"tab per line", "ab\n\tc", 20, {"ab", "        c"}},
      {"leading blanks kept", "   abc", 10, {"   abc"}},
      {"blank line wider than the view", std::string(30, ' '), 10, {std::string(10, ' ')}},
      {"controls dropped", "a\x1b[31mb\rc\x07", 10, {"a[31mbc"}},
  };
  const Console console(80);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = console.render_lines(Text(c.in), c.width);
    EXPECT_EQ(texts(rows), c.want);
    // Counted without building the rows: as many, as wide.
    ConsoleOptions o;
    o.width = c.width;
    const Console::Extent extent = console.measure_lines(c.in, o);
    EXPECT_EQ(extent.rows, static_cast<int>(rows.size()));
    const auto cells = widths(rows);
    EXPECT_EQ(extent.widest, *std::max_element(cells.begin(), cells.end()));
    for (int w : widths(rows)) {
      if (w > std::max(c.width, 1)) {
        EXPECT_EQ(w, 2) << "only a lone wide character may exceed a 1-cell width";
      }
    }
  }
}

TEST(ConsoleTest, RowWidthsAndStylesCarryOver) {
  const Console console;
  const Text t = Text::from_ansi("\x1b[31m" + std::string(12, 'r') + "\x1b[1;34mbb\x1b[0mpp");
  const auto rows = console.render_lines(t, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(widths(rows), (std::vector<int>{10, 6}));
  ASSERT_EQ(rows[1].segments().size(), 3u);
  EXPECT_EQ(rows[1].segments()[0].text, "rr");
  EXPECT_EQ(rows[1].segments()[0].style.to_string(), "red");
  EXPECT_EQ(rows[1].segments()[1].style.to_string(), "bold blue");
  EXPECT_TRUE(rows[1].segments()[2].style.is_null());
}

TEST(ConsoleTest, NoWrapAndCrop) {
  const Console console;
  ConsoleOptions o = console.options();
  EXPECT_EQ(o.width, 80);
  o.width = 5;
  o.no_wrap = true;
  EXPECT_EQ(texts(console.render_lines(Text("ab cdefgh"), o)), (Rows{"ab cd", "efgh"}));
  o.overflow = Overflow::crop;
  EXPECT_EQ(texts(console.render_lines(Text("ab cdefgh\nxy"), o)), (Rows{"ab cd", "xy"}));
  EXPECT_EQ(texts(console.render_lines(Text("abcd漢"), o)), (Rows{"abcd"}));
  o.no_wrap = false;
  EXPECT_EQ(texts(console.render_lines(Text("ab cdefgh"), o)), (Rows{"ab ", "cdefg"}));
  // Cropped rows counted without building them.
  const Console::Extent cropped = console.measure_lines("ab cdefghij\nxy", o);
  EXPECT_EQ(cropped.rows, 3);
  EXPECT_EQ(cropped.widest, 5);
}

}  // namespace
}  // namespace termui
