/*
 * Tests Strip, a row of styled segments with a cached cell width, and Segment::split_lines. It
 * covers measuring and copying, cropping by cell with wide characters split into blanks, cropping
 * with padding to an exact width, blanks, joins and style layering. Many cases rebuild a Strip
 * from the result's bare segments so the cached width is checked against a fresh measurement.
 */
#include "termui/text/strip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/styled_text.hpp"

namespace termui {
namespace {

// The expected strings name these styles in braces after each segment's text, such as {red} or {on
// black} for kPad.
const Style kRed = Style::parse("red");
const Style kBlue = Style::parse("blue");
const Style kPad = Style::parse("on black");

using testsupport::describe;

// Cell positions: ab is 0-1, 漢 is 2-3, 字 is 4-5 and cd is 6-7. The crop cases below are read
// against these positions.
Strip row() {  // "ab" red, "漢字" blue, "cd" plain: 8 cells
  return Strip({Segment("ab", kRed), Segment("漢字", kBlue), Segment("cd")});
}

TEST(StripTest, MeasuresAndShares) {
  const Strip s = row();
  EXPECT_EQ(s.cell_length(), 8);
  EXPECT_EQ(s.text(), "ab漢字cd");
  const Strip copy = s;
  // A copy is expected to be the same underlying strip as the original, not merely equal to it.
  EXPECT_TRUE(copy.same_as(s));
  EXPECT_EQ(Strip().cell_length(), 0);
  EXPECT_TRUE(Strip().empty());
  EXPECT_EQ(Strip({Segment("x")}, 5).cell_length(), 5);  // given length is trusted
  // The third Segment argument marks the escape as control, so it adds neither cells nor text.
  const Strip with_control({Segment("a"), Segment("\x1b[?25l", {}, true), Segment("b")});
  EXPECT_EQ(with_control.cell_length(), 2);
  EXPECT_EQ(with_control.text(), "ab");
}

TEST(StripTest, Crop) {
  struct Case {
    int start, end;
    std::string want;
  };
  const Case cases[] = {
      {0, 8, "ab{red}|漢字{blue}|cd"},
      {0, 2, "ab{red}"},
      {1, 3, "b{red}| {blue}"},
      {0, 3, "ab{red}| {blue}"},      // end inside 漢: its left half becomes a blank
      {3, 6, " 字{blue}"},            // start inside 漢: its right half becomes a blank
      {3, 5, "  {blue}"},
      {5, 8, " {blue}|cd"},
      {2, 6, "漢字{blue}"},
      {4, 4, ""},
      {6, 100, "cd"},
      {-5, 2, "ab{red}"},
      {9, 12, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const Strip got = row().crop(c.start, c.end);
    // The expected width is the requested range clamped to 0..8. For example, {6,100} gives 8-6=2,
    // {-5,2} gives 2-0=2 and {9,12} gives max(0,8-9)=0.
    const int want_len = std::max(0, std::min(c.end, 8) - std::max(c.start, 0));
    EXPECT_EQ(got.cell_length(), std::max(want_len, 0));
    // Re-measuring from the bare segments catches a cached width that disagrees with the cells
    // produced, such as half of a wide character counted as two cells.
    Strip measured(got.segments());
    EXPECT_EQ(measured.cell_length(), got.cell_length()) << "cached width must match the cells";
    EXPECT_EQ(describe(got), c.want);
  }
}

TEST(StripTest, CropExtendAlwaysGivesTheExactWidth) {
  struct Case {
    int start, end;
    std::string want;
  };
  const Case cases[] = {
      {0, 10, "ab{red}|漢字{blue}|cd|  {on black}"},
      {0, 3, "ab{red}| {blue}"},
      {7, 10, "d|  {on black}"},
      {8, 10, "  {on black}"},
      {12, 14, "  {on black}"},
      {5, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const Strip got = row().crop_extend(c.start, c.end, kPad);
    // Unlike crop, the width is always end minus start, even past the content. {12,14} lies wholly
    // beyond the 8 cells and yields two kPad cells.
    EXPECT_EQ(got.cell_length(), std::max(c.end - c.start, 0));
    EXPECT_EQ(Strip(got.segments()).cell_length(), got.cell_length());
    EXPECT_EQ(describe(got), c.want);
  }
}

TEST(StripTest, WideCharacterAtTheViewEdge) {
  // 79 cells of text, then a wide character on cells 79-80 of an 80-cell view.
  const Strip s({Segment(std::string(79, 'x')), Segment("漢")});
  // 漢 would cover cells 79 and 80. Cropping at 80 must leave exactly 80 cells, so only its left
  // half survives as a blank. Joining a one-cell marker then gives 81, not 82.
  const Strip out = s.crop_extend(0, 80, kPad);
  EXPECT_EQ(out.cell_length(), 80);
  EXPECT_EQ(Strip(out.segments()).cell_length(), 80);
  const Strip marker({Segment("▏")});
  EXPECT_EQ(Strip::join({out, marker}).cell_length(), 81);
}

TEST(StripTest, BlankJoinAndStyles) {
  EXPECT_EQ(describe(Strip::blank(3, kPad)), "   {on black}");
  // Zero and negative widths both yield an empty strip.
  EXPECT_EQ(Strip::blank(0).cell_length(), 0);
  EXPECT_EQ(Strip::blank(-2).cell_length(), 0);
  // An empty Strip contributes nothing to a join: 8 + 2 + 0 = 10.
  const Strip j = Strip::join({row(), Strip::blank(2), Strip()});
  EXPECT_EQ(j.cell_length(), 10);
  EXPECT_EQ(j.text(), "ab漢字cd  ");
  // Beneath: the segment's own values win; on top: the given values win.
  const Style view = Style::parse("green on white bold");
  EXPECT_EQ(describe(row().apply_style(view)),
            "ab{bold red on white}|漢字{bold blue on white}|cd{bold green on white}");
  EXPECT_EQ(describe(row().apply_post_style(Style::parse("reverse yellow"))),
            "ab{reverse yellow}|漢字{reverse yellow}|cd{reverse yellow}");
  EXPECT_EQ(row().apply_style(view).cell_length(), 8);
}

TEST(SegmentTest, SplitLines) {
  const auto lines = Segment::split_lines({Segment("a\nb", kRed), Segment("c"), Segment("\n")});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::vector<Segment>{Segment("a", kRed)}));
  EXPECT_EQ(lines[1], (std::vector<Segment>{Segment("b", kRed), Segment("c")}));
  EXPECT_TRUE(lines[2].empty());
  // An empty input still yields one empty line.
  EXPECT_EQ(Segment::split_lines({}).size(), 1u);
}

}  // namespace
}  // namespace termui
