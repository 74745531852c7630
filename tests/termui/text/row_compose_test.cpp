// The styled-text operations a terminal-capture view is built from, used the
// way such a view uses them: ANSI lines reflowed into rows at a width, a
// reverse-video caret laid over one character, rows cropped / padded /
// letterboxed to an exact width, "offset" meta on every segment, and a
// highlight painted over a character span of a row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/styled_text.hpp"
#include "termui/text/console.hpp"
#include "termui/text/strip.hpp"
#include "termui/text/text.hpp"
#include "termui/text/unicode.hpp"

namespace termui {
namespace {

std::vector<std::string> texts(const std::vector<Strip>& rows) {
  std::vector<std::string> out;
  for (const Strip& r : rows) out.push_back(r.text());
  return out;
}

using testsupport::with_offsets;

// (text, offset x) per segment.
std::vector<std::pair<std::string, int>> offsets(const Strip& strip) {
  std::vector<std::pair<std::string, int>> out;
  for (const Segment& s : strip.segments()) out.emplace_back(s.text, s.style.offset ? s.style.offset->first : -1);
  return out;
}

TEST(RowCompose, AnsiLinesFoldIntoRowsNoWiderThanTheWidth) {
  const Console console(200, 50);
  struct Case {
    std::string line;
    int width;
    std::vector<std::string> rows;
  } cases[] = {
      {"\x1b[31mhello\x1b[0m world", 80, {"hello world"}},
      {"", 10, {""}},
      {"\x1b[1m\x1b[0m", 10, {""}},  // escapes only: one empty row
      {"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"one two three four", 9, {"one two ", "three ", "four"}},
      {"漢字漢字漢", 5, {"漢字", "漢字", "漢"}},  // a wide character never straddles the edge
      {"ab\x1b]0;title\x07" "cd\x1b[2Jef", 80, {"abcdef"}},  // only SGR survives
      {"a\tb", 80, {"a       b"}},
      {"x", 0, {"x"}},  // a width below 1 counts as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto rows = console.render_lines(Text::from_ansi(c.line), c.width, true);
    EXPECT_EQ(texts(rows), c.rows);
    for (const Strip& r : rows) {
      EXPECT_LE(r.cell_length(), std::max(c.width, 1));
      EXPECT_EQ(r.cell_length(), cell_len(r.text()));
    }
  }
  // The colour of the decoded text stays on its characters across the fold.
  const auto rows = console.render_lines(Text::from_ansi("\x1b[32mabcdef\x1b[0mgh"), 4, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].segments().at(0).text, "ef");
  EXPECT_EQ(rows[1].segments().at(0).style.color, Color::parse("green"));
  EXPECT_EQ(rows[1].segments().at(1).style.color, std::nullopt);
}

TEST(RowCompose, ReverseCaretOverOneCharacterKeepsItsColours) {
  // The caret goes on the character covering a cell column; past the end
  // the line is first padded with blanks.
  Text line = Text::from_ansi("\x1b[33mab\x1b[0m漢d");
  line.append(std::string(3, ' '));
  Style reverse;
  reverse.set(Attr::reverse, true);
  line.stylize(reverse, 1, 2);  // "b"
  line.stylize(reverse, 4, 5);  // the first pad blank
  const auto rows = Console().render_lines(line, 80, true);
  ASSERT_EQ(rows.size(), 1u);
  const auto& segs = rows[0].segments();
  ASSERT_GE(segs.size(), 4u);
  EXPECT_EQ(segs[0].text, "a");
  EXPECT_EQ(segs[0].style.reverse(), std::nullopt);
  EXPECT_EQ(segs[1].text, "b");
  EXPECT_EQ(segs[1].style.reverse(), true);
  EXPECT_EQ(segs[1].style.color, Color::parse("yellow"));
  EXPECT_EQ(rows[0].text(), "ab漢d   ");
  bool caret_on_pad = false;
  for (const Segment& s : segs)
    if (s.text == " " && s.style.reverse() == true) caret_on_pad = true;
  EXPECT_TRUE(caret_on_pad);
}

TEST(RowCompose, LetterboxAndPaddingKeepAnExactWidth) {
  const Style view = Style::parse("on #101010");
  const Style marker = Style::parse("#3a3a3a");
  EXPECT_EQ(marker.color, Color::from_rgb(0x3a, 0x3a, 0x3a));
  EXPECT_EQ(marker.bgcolor, std::nullopt);
  EXPECT_EQ(marker.attr_set, 0);
  // (row text, pane width, view width): content cropped / padded to the
  // pane, the marker in the pane's column, blanks after it.
  struct Case {
    std::string row;
    int pane, width;
  } cases[] = {{std::string(50, 'x'), 60, 80}, {std::string(70, 'x'), 60, 80}, {"ab漢字", 3, 5},
               {std::string(10, 'y'), 79, 80}, {"漢字漢字", 5, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const Strip content = Strip({Segment(c.row, Style::parse("red"))}).apply_style(view);
    const Strip left = content.crop_extend(0, c.pane, view);
    ASSERT_EQ(left.cell_length(), c.pane);
    std::vector<Segment> segs = left.segments();
    segs.emplace_back("▏", marker);
    if (c.width - c.pane - 1 > 0) {
      const Strip pad = Strip::blank(c.width - c.pane - 1, view);
      segs.insert(segs.end(), pad.segments().begin(), pad.segments().end());
    }
    const Strip out(std::move(segs));
    EXPECT_EQ(out.cell_length(), c.width);
    EXPECT_EQ(cell_len(out.text()), c.width);
    // The marker stands in column pane.
    EXPECT_EQ(out.crop(c.pane, c.pane + 1).text(), "▏");
    // Content cells keep their own colour over the view's background.
    EXPECT_EQ(out.segments().front().style.color, Color::parse("red"));
    EXPECT_EQ(out.segments().front().style.bgcolor, Color::from_rgb(0x10, 0x10, 0x10));
  }
  EXPECT_EQ(Strip::blank(0, view).cell_length(), 0);
  EXPECT_TRUE(Strip::blank(0, view).segments().empty());
  EXPECT_EQ(Strip::blank(4, view).text(), "    ");
}

TEST(RowCompose, OffsetMetaCountsCharactersAndSurvivesAHighlight) {
  // "ab" "漢字" "cd": offsets in characters (0, 2, 4), not cells (0, 2, 6).
  const Strip row = with_offsets(
      Strip({Segment("ab", Style::parse("red")), Segment("漢字"), Segment("cd")}).crop_extend(0, 10, {}), 7);
  EXPECT_EQ(offsets(row), (std::vector<std::pair<std::string, int>>{{"ab", 0}, {"漢字", 2}, {"cd", 4}, {"  ", 6}}));
  EXPECT_EQ(row.segments()[0].style.offset, (std::pair<int, int>{0, 7}));
  EXPECT_EQ(row.segments()[0].style.color, Color::parse("red"));  // meta added on top of the own style
  EXPECT_EQ(row.segments()[1].style.without_meta(), Style());    // no style: the meta alone

  // Highlight the characters [2, 4) = cells [2, 6): cut, restyle the middle
  // on top, join, then give the cut pieces their own offsets again.
  const Style sel = Style::parse("on #264f78");
  const int cs = cell_len("ab"), ce = cell_len("ab漢字");
  ASSERT_EQ(ce, 6);
  const Strip mid_src = row.crop(cs, ce);
  const Strip mid(Segment::apply_style(mid_src.segments(), nullptr, &sel), mid_src.cell_length());
  const Strip joined = with_offsets(Strip::join({row.crop(0, cs), mid, row.crop(ce, row.cell_length())}), 7);
  EXPECT_EQ(joined.cell_length(), 10);
  EXPECT_EQ(joined.text(), "ab漢字cd  ");
  EXPECT_EQ(offsets(joined), (std::vector<std::pair<std::string, int>>{{"ab", 0}, {"漢字", 2}, {"cd", 4}, {"  ", 6}}));
  EXPECT_EQ(joined.segments()[1].style.bgcolor, sel.bgcolor);
  EXPECT_EQ(joined.segments()[0].style.bgcolor, std::nullopt);

  // A cut inside one segment: "hello world" + padding, span (6, 11).
  const Strip hw = with_offsets(Strip({Segment("hello world")}).crop_extend(0, 14, {}), 0);
  const Strip hw_mid_src = hw.crop(6, 11);
  const Strip hw_mid(Segment::apply_style(hw_mid_src.segments(), nullptr, &sel), hw_mid_src.cell_length());
  const Strip hw2 = with_offsets(Strip::join({hw.crop(0, 6), hw_mid, hw.crop(11, 14)}), 0);
  EXPECT_EQ(offsets(hw2), (std::vector<std::pair<std::string, int>>{{"hello ", 0}, {"world", 6}, {"   ", 11}}));
  // The restyled middle keeps the offset it had (post style without meta).
  EXPECT_EQ(hw_mid.segments()[0].style.offset, (std::pair<int, int>{0, 0}));
}

TEST(RowCompose, CropThroughAWideCharacterKeepsTheCharacterCount) {
  // A cut through a two-cell character turns the cut half into a blank, so
  // the row keeps both its width and its number of characters before the
  // cut; offsets counted on the cropped row still line up.
  const Strip row({Segment("ab漢字cd")});
  struct Case {
    int start, end;
    std::string text;
  } cases[] = {{0, 3, "ab "}, {3, 8, " 字cd"}, {0, 5, "ab漢 "}, {1, 7, "b漢字c"}};
  for (const auto& c : cases) {
    const Strip s = row.crop(c.start, c.end);
    EXPECT_EQ(s.text(), c.text) << c.start << ".." << c.end;
    EXPECT_EQ(s.cell_length(), c.end - c.start);
    EXPECT_EQ(cell_len(s.text()), c.end - c.start);
  }
  EXPECT_EQ(row.crop_extend(7, 12, {}).text(), "d    ");
  EXPECT_EQ(row.crop_extend(20, 23, {}).cell_length(), 3);
}

TEST(RowCompose, CharacterClassesForWordSelection) {
  // Widths: a combining mark is 0 cells, CJK 2.
  EXPECT_EQ(char_width(U'\u0301'), 0);
  EXPECT_EQ(char_width(U'漢'), 2);
  EXPECT_EQ(char_width(U'\uFF76'), 1);  // half-width katakana
  struct Case {
    char32_t ch;
    bool alnum, space;
  } cases[] = {
      {U'a', true, false},      {U'é', true, false},       {U'Ж', true, false},  {U'λ', true, false},
      {U'7', true, false},      {U'²', true, false},       {U'漢', true, false}, {U'_', false, false},
      {U'-', false, false},     {U' ', false, true},       {U'\t', false, true}, {U'\u3000', false, true},
      {U'\u00a0', false, true}, {U'\u200b', false, false}, {U'▏', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alnum(c.ch), c.alnum) << static_cast<unsigned>(c.ch);
    EXPECT_EQ(is_space(c.ch), c.space) << static_cast<unsigned>(c.ch);
  }
  EXPECT_TRUE(is_word_char(U'_'));
}

}  // namespace
}  // namespace termui
