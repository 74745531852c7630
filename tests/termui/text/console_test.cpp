#include "termui/text/console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

// Terminal output at its most hostile, measured while decoded, counts the
// rows and widest row of its decoded characters measured afterwards and of
// the rows the fold builds.
TEST(ConsoleTest, MeasuringWhileDecodingEqualsMeasuringTheDecodedText) {
  const std::vector<std::string> pieces = {
      // colour forms
      "\x1b[31m", "\x1b[97m", "\x1b[42m", "\x1b[104m", "\x1b[38;5;208m", "\x1b[48;5;17m",
      "\x1b[38;2;255;0;128m", "\x1b[48;2;1;2;3m", "\x1b[38:2::10:20:30m", "\x1b[38:5:99m", "\x1b[58:2::1:2:3m",
      "\x1b[0m", "\x1b[m", "\x1b[1;4;7m", "\x1b[22;24m", "\x1b[39;49m", "\x1b[4:3m", "\x1b[99999999999m",
      // other sequences
      "\x1b]8;;https://example.com/x\x1b\\", "\x1b]8;;\x07", "\x1b]0;title\x07", "\x1b]2;t\xc2\x9c",
      "\x1bP1$r\x1b\\", "\x1b[?25l", "\x1b[2J", "\x1b[10;20H", "\x1b[ q", "\x1b(B", "\x1b" "7", "\x1b",
      "\x1b[", "\x1b[38;2;1", "\x1b]8;;unterminated",
      // characters
      "word", "a-long-word-without-any-break-in-it", " ", "   ", "\t", "\n", "漢字", "\xe3\x80\x80",
      "\xc2\xa0", "\xe2\x80\x83", "👩\u200d💻", "🇫🇷", "e\xcc\x81", "\xcc\x81", "\u200b", "\ufeff", "✓",
      // controls and invalid bytes
      "\r", "\x07", "\x7f", "\x00", "\xc2\x85", "\xe2\x80\xae", "\xe2\x81\xa6", "\xff", "\xc3",
      "\xe6\xbc", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"};
  std::mt19937 rng(20261215);
  const Console console;
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    const int n = static_cast<int>(rng() % 40);
    const bool escapes_only = round % 10 == 0;
    for (int k = 0; k < n; ++k) {
      const std::string& piece = pieces[rng() % pieces.size()];
      if (escapes_only && piece.rfind("\x1b", 0) != 0) continue;
      line += piece;
    }
    ConsoleOptions o;
    o.width = static_cast<int>(rng() % 130);
    o.overflow = rng() % 4 == 0 ? Overflow::crop : Overflow::fold;
    o.no_wrap = rng() % 4 == 0;
    const Text text = Text::from_ansi(line);
    std::string plain = "stale";
    Text::plain_from_ansi(line, plain);
    ASSERT_EQ(plain, text.plain()) << "round " << round;
    const Console::Extent got = console.measure_ansi(line, o);
    const Console::Extent want = console.measure_lines(text.plain(), o);
    const auto rows = console.render_lines(text, o);
    int widest = 0;
    for (const Strip& row : rows) widest = std::max(widest, row.cell_length());
    ASSERT_EQ(got.rows, want.rows) << "round " << round;
    ASSERT_EQ(got.widest, want.widest) << "round " << round;
    ASSERT_EQ(got.rows, static_cast<int>(rows.size())) << "round " << round;
    ASSERT_EQ(got.widest, widest) << "round " << round;
  }
}

}  // namespace
}  // namespace termui
