// TerminalView: reflow through the strip cache, cursor row, row layout
// (letterbox, crops, offsets, selection paint), render tally and the copy
// hook, driven in a headless host.
#include "quorvel/tui/widgets/preview/terminal_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../preview_host.hpp"
#include "base/utf8.hpp"
#include "quorvel/observability/observability.hpp"
#include "support/recorded_events.hpp"
#include "support/styled_text.hpp"
#include "support/temp_home.hpp"
#include "termui/text/unicode.hpp"

namespace quorvel::tui::widgets::preview {
namespace {

using previewtest::Fixture;
using previewtest::numbered;
using previewtest::rtrim;
using termui::Offset;
using termui::Segment;
using termui::Selection;
using termui::Size;
using termui::Strip;
using termui::Style;

std::vector<std::optional<std::pair<int, int>>> offsets_of(const Strip& s) {
  std::vector<std::optional<std::pair<int, int>>> out;
  for (const Segment& seg : s.segments()) out.push_back(seg.style.offset);
  return out;
}

// Cells of a row that carry the given background, as a string of '#'/'.'.
std::string painted(const Strip& row, const Style& sel) {
  std::string out;
  for (const Segment& seg : row.segments())
    out += std::string(static_cast<std::size_t>(seg.cell_length()), seg.style.bgcolor == sel.bgcolor ? '#' : '.');
  return out;
}

TEST(TerminalView, SelectionNeedsInteractiveModeAndItsOwnPermission) {
  Fixture f({30, 8});
  TerminalView& v = f.app.view();
  EXPECT_TRUE(v.allow_select());
  f.app._mode = previewtest::Mode::NORMAL;
  EXPECT_FALSE(v.allow_select());
  f.app._mode = previewtest::Mode::INTERACTIVE;
  v.set_allow_select(false);
  EXPECT_FALSE(v.allow_select());
  // An application that carries no mode never allows it.
  struct Plain : termui::App {
    std::vector<std::unique_ptr<termui::Widget>> compose() override {
      std::vector<std::unique_ptr<termui::Widget>> out;
      out.push_back(std::make_unique<TerminalView>(termui::WidgetOptions{.id = "v"}));
      return out;
    }
  } plain;
  termui::Pilot pilot(plain, {20, 5});
  EXPECT_FALSE(plain.screen().query_one<TerminalView>("#v").allow_select());
  TerminalView loose;
  EXPECT_FALSE(loose.allow_select());
}

TEST(TerminalView, SplitsFoldsAndLimitsRows) {
  Fixture f;
  TerminalView& v = f.app.view();
  ASSERT_EQ(v.size(), (Size{80, 11}));
  v.set_content("");
  EXPECT_TRUE(v.raw_lines().empty());
  EXPECT_EQ(v.row_count(), 0);
  EXPECT_EQ(v.virtual_size(), (Size{0, 0}));
  EXPECT_EQ(v.last_cache_misses(), 0);

  v.set_content("a\n");  // a trailing line feed gives a last, empty line with one empty row
  EXPECT_EQ(v.raw_lines().size(), 2u);
  ASSERT_EQ(v.row_count(), 2);
  EXPECT_TRUE(v.strip(1).segments().empty());

  // 200 letters at width 80 fold into 80, 80, 40; all rows map to line 1.
  v.set_content("x\r\n" + std::string(200, 'w') + "\nend");
  EXPECT_EQ(v.raw_lines()[0], "x\r");  // a carriage return stays in its line
  EXPECT_EQ(v.visual_to_logical(), (std::vector<int>{0, 1, 1, 1, 2}));
  EXPECT_EQ(v.strip(3).cell_length(), 40);
  EXPECT_EQ(v.virtual_size(), (Size{80, 5}));
  // The limit falls inside the wrapped line: its last rows remain.
  v.set_content("x\r\n" + std::string(200, 'w') + "\nend", std::nullopt, 3);
  EXPECT_EQ(v.visual_to_logical(), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(v.raw_lines().size(), 3u);
  EXPECT_EQ(v.virtual_size(), (Size{80, 3}));

  v.set_content(numbered(1200));
  EXPECT_EQ(v.row_count(), 1000);
  EXPECT_EQ(v.raw_lines().size(), 1200u);
  EXPECT_EQ(v.visual_to_logical().front(), 200);
  EXPECT_EQ(rtrim(v.strip(0).text()), "line 200");
  // A 200-cell line dropped by the limit does not widen the view.
  v.set_content(std::string(200, 'q') + "\n" + std::string(10, 'a') + "\n" + std::string(5, 'b'), std::nullopt, 2);
  EXPECT_EQ(v.virtual_size(), (Size{10, 2}));
  for (int limit : {0, -3}) {
    v.set_content("one\ntwo", std::nullopt, limit);
    EXPECT_EQ(v.row_count(), 0) << limit;
    EXPECT_EQ(v.raw_lines().size(), 2u);
  }
}

TEST(TerminalView, StripCacheIsKeyedByWidthAndText) {
  Fixture f;
  TerminalView& v = f.app.view();
  const std::string text = "alpha\n\x1b[31mred\x1b[0m\nalpha\nbeta";
  v.set_content(text);
  EXPECT_EQ(v.last_cache_misses(), 3);  // the repeated line is rendered once
  EXPECT_EQ(v.last_cache_hits(), 1);
  EXPECT_EQ(v.strip_cache_size(), 3u);
  EXPECT_TRUE(v.strip(0).same_as(v.strip(2)));
  v.set_content(text);
  EXPECT_EQ(v.last_cache_misses(), 0);
  EXPECT_EQ(v.last_cache_hits(), 4);
  // Moved lines are still hits.
  v.set_content("beta\nnew\nalpha");
  EXPECT_EQ(v.last_cache_misses(), 1);
  // A wider view misses every line; the old width's entries stay.
  f.pilot.resize({100, 12});
  v.set_content(text);
  EXPECT_EQ(v.last_cache_misses(), 3);
  EXPECT_TRUE(v.strip_cache_has(80, "alpha"));
  EXPECT_TRUE(v.strip_cache_has(100, "alpha"));
  // Lines with the same hash can never share rows: the key holds the text.
  EXPECT_FALSE(v.strip_cache_has(100, "alphA"));
  // Entries outlive the capture that held their lines, rows not yet built.
  {
    auto gone = std::make_shared<const std::string>("\x1b[32mgreen\x1b[0m words\nplain");
    v.set_content(gone, TerminalView::split_lines(*gone), std::nullopt, 1000);
  }
  v.set_content("other");
  v.set_content("plain\n\x1b[32mgreen\x1b[0m words");
  EXPECT_EQ(v.last_cache_misses(), 0);
  EXPECT_EQ(v.strip(1).text(), "green words");
  EXPECT_EQ(v.strip(1).segments().front().style.to_string(), "green");
  // Also a line dropped after lines the caller knows unchanged.
  auto before = std::make_shared<const std::string>("same\nold bottom");
  v.set_content(before, TerminalView::split_lines(*before), std::nullopt, 1000);
  auto after = std::make_shared<const std::string>("same\nnew bottom");
  v.set_content(after, TerminalView::split_lines(*after), std::nullopt, 1000, {before.get(), 1});
  EXPECT_EQ(v.last_cache_hits(), 1);
  before.reset();
  after.reset();
  v.set_content("old bottom");
  EXPECT_EQ(v.last_cache_misses(), 0);
  EXPECT_EQ(v.strip(0).text(), "old bottom");
}

TEST(TerminalView, CachePrunesOnlyPastThreeTimesTheLimit) {
  Fixture f;
  TerminalView& v = f.app.view();
  v.set_content(numbered(1500, "a"));
  f.pilot.resize({90, 12});
  v.set_content(numbered(1500, "b"));
  EXPECT_EQ(v.strip_cache_size(), 3000u);  // not more than 3 x 1000: kept, other width included
  EXPECT_TRUE(v.strip_cache_has(80, "a7"));
  v.set_content(numbered(1500, "b") + "\nc");
  EXPECT_EQ(v.strip_cache_size(), 1501u);  // 3001: only this content at this width remains
  EXPECT_FALSE(v.strip_cache_has(80, "a7"));
  EXPECT_TRUE(v.strip_cache_has(90, "c"));
  v.set_content("b1\nb1\nb2");  // rows still point at live entries after the prune
  EXPECT_EQ(v.last_cache_misses(), 0);
  EXPECT_EQ(rtrim(v.strip(2).text()), "b2");
}

TEST(TerminalView, CursorLineMapping) {
  struct Case {
    std::optional<PreviewCursor> cursor;
    int rows;
    int want;
  } cases[] = {
      {std::nullopt, 100, -1},
      {PreviewCursor{false, 0, 0, 40}, 100, -1},
      {PreviewCursor{true, 0, 0, 40}, 0, -1},
      {PreviewCursor{true, 0, 0, 40}, 100, 60},
      {PreviewCursor{true, 0, 39, 40}, 100, 99},
      {PreviewCursor{true, 0, 45, 40}, 100, 99},
      {PreviewCursor{true, 0, -3, 40}, 100, 60},
      {PreviewCursor{true, 0, 0, 0}, 100, 99},
      {PreviewCursor{true, 0, 3, 40}, 10, 3},
      {PreviewCursor{true, 0, 12, 40}, 10, 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TerminalView::_compute_cursor_line(c.cursor, c.rows), c.want)
        << (c.cursor ? c.cursor->y : -99) << " rows " << c.rows;
}

TEST(TerminalView, CursorRowIsBuiltOnceAndReversesOneCell) {
  Fixture f({80, 6});
  TerminalView& v = f.app.view();
  const Style sel;
  // "abcd" on the pane's last row, cursor at column 10: padded to 11 cells.
  v.set_content("top\nabcd", PreviewCursor{true, 10, 1, 2});
  EXPECT_EQ(v.cursor_content_y(), 1);
  EXPECT_EQ(v.cursor_logical_idx(), 1);
  EXPECT_FALSE(v.cursor_strip());
  f.pilot.pause();
  ASSERT_TRUE(v.cursor_strip());
  EXPECT_EQ(v.cursor_strip()->cell_length(), 11);
  EXPECT_EQ(testsupport::describe(*v.cursor_strip()), "abcd      | {reverse}");
  const Strip built = *v.cursor_strip();
  v.refresh();
  f.pilot.pause();
  EXPECT_TRUE(v.cursor_strip()->same_as(built));  // reused, not rebuilt
  EXPECT_EQ(rtrim(f.pilot.row(2)), "abcd");

  // Either cell of a wide character reverses the whole character; own colours stay.
  for (int x : {1, 2}) {
    v.set_content("a\x1b[32m漢\x1b[0mb", PreviewCursor{true, x, 0, 1});
    EXPECT_EQ(testsupport::describe(v._build_cursor_strip(0)), "a|漢{reverse green}|b") << x;
  }
  // A negative column marks the first character on the first row; an absurd
  // one is held to the widest pane and lands on the last row.
  v.set_content(std::string(100, 'z'), PreviewCursor{true, -5, 0, 1});
  EXPECT_EQ(testsupport::describe(v._build_cursor_strip(0)).substr(0, 12), "z{reverse}|z");
  v.set_content("short", PreviewCursor{true, 2'000'000'000, 0, 1});
  const Strip far = v._build_cursor_strip(0);
  EXPECT_LE(far.cell_length(), 80);
  // A wrapped cursor line: column 85 is on its second row; past the last row, the last row.
  v.set_content(std::string(100, 'a') + "b", PreviewCursor{true, 85, 0, 1});
  EXPECT_EQ(v._build_cursor_strip(0).cell_length(), 21);
  // No cursor: the plain row, or an empty strip past the rows.
  v.set_content("plain");
  EXPECT_EQ(v._build_cursor_strip(0).text(), v.strip(0).text());
  EXPECT_EQ(v._build_cursor_strip(1).cell_length(), 0);
  EXPECT_EQ(v._build_cursor_strip(-1).cell_length(), 0);
  (void)sel;
}

TEST(TerminalView, WithoutAnAppLinesAreOnePlainRow) {
  TerminalView v;
  const auto rows = v._render_ansi_line("\x1b[31m" + std::string(30, 'x') + "\tend", 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(testsupport::describe(rows[0]), std::string(30, 'x') + " end");
  EXPECT_EQ(v._render_ansi_line("", 10).size(), 1u);
  EXPECT_EQ(v.render_line(0).cell_length(), 0);  // no size yet: an empty row
}

TEST(TerminalView, RenderAnsiLineFoldsAtTheWidth) {
  Fixture f;
  TerminalView& v = f.app.view();
  const auto rows = v._render_ansi_line(std::string(25, 'q'), 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].cell_length(), 5);
  EXPECT_EQ(v._render_ansi_line("abc", 0).size(), 3u);  // width 0 counts as 1
  const auto only_escapes = v._render_ansi_line("\x1b[31m\x1b[0m", 10);
  ASSERT_EQ(only_escapes.size(), 1u);
  EXPECT_EQ(only_escapes[0].cell_length(), 0);
}

TEST(TerminalView, RowLayoutAndLetterbox) {
  Fixture f;  // view 80 x 11
  TerminalView& v = f.app.view();
  const std::string mark(LETTERBOX_BOUNDARY_CHAR);
  v.set_content(std::string(50, 'c') + "\n" + std::string(90, 'd'));
  struct Case {
    int pane;
    int marker_col;  // -1: none
  } cases[] = {{0, -1}, {60, 60}, {79, 79}, {80, -1}, {100, -1}};
  for (const auto& c : cases) {
    v.set_pane_width(c.pane);
    for (int y : {0, 1, 2, 7}) {  // content rows and rows past the end
      const Strip row = v.render_line(y);
      ASSERT_EQ(row.cell_length(), 80) << c.pane << " " << y;
      const std::u32string chars = base::utf8::decode(row.text());
      const auto at = chars.find(U'\u258F');
      EXPECT_EQ(at == std::u32string::npos ? -1 : static_cast<int>(at), c.marker_col) << c.pane << " " << y;
    }
  }
  v.set_pane_width(60);
  EXPECT_EQ(v.render_line(0).text(), std::string(50, 'c') + std::string(10, ' ') + mark + std::string(19, ' '));
  EXPECT_EQ(v.render_line(1).text().substr(0, 63), std::string(60, 'd') + mark);  // cut after the pane's width
  // Rows beyond the content carry no offsets; content rows carry them on every segment.
  for (const auto& o : offsets_of(v.render_line(5))) EXPECT_FALSE(o);
  for (const auto& o : offsets_of(v.render_line(0))) EXPECT_TRUE(o);
  // The marker has its own style only.
  const Strip boxed = v.render_line(0);
  for (const Segment& s : boxed.segments())
    if (s.text == mark) {
      EXPECT_TRUE(s.style.without_meta().same_look(Style::parse("#3a3a3a")));
    }

  // Wide characters across the crop edge and the pane's edge keep the width and the marker column.
  v.set_content(std::string(79, 'a') + "漢b\n" + std::string(59, 'a') + "漢漢");
  for (int pane : {0, 60}) {
    v.set_pane_width(pane);
    for (int y : {0, 1, 2}) {
      const Strip row = v.render_line(y);
      EXPECT_EQ(row.cell_length(), 80);
      EXPECT_EQ(termui::cell_len(row.text()), 80) << pane << " " << y;
      if (pane) {
        const std::string text = row.text();
        const auto at = text.find(mark);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(termui::cell_len(std::string_view(text).substr(0, at)), 60) << y;
      }
    }
  }
}

TEST(TerminalView, OffsetMetaCountsCharacters) {
  const Strip in({Segment("ab"), Segment("中文", Style::parse("red")), Segment("cd")});
  const Strip out = _with_offset_meta(in, 7);
  EXPECT_EQ(out.cell_length(), 8);
  EXPECT_EQ(offsets_of(out), (std::vector<std::optional<std::pair<int, int>>>{
                                 std::pair{0, 7}, std::pair{2, 7}, std::pair{4, 7}}));
  EXPECT_EQ(out.segments()[1].style.without_meta(), Style::parse("red"));
  EXPECT_EQ(out.segments()[0].style.without_meta(), Style());
  EXPECT_FALSE(in.segments()[0].style.offset);  // input unchanged
  const Strip ctl({Segment("x"), Segment("\x1b[?25l", {}, true), Segment("y")});
  const Strip ctl_out = _with_offset_meta(ctl, 0);
  EXPECT_TRUE(ctl_out.segments()[1].control);
  EXPECT_EQ(ctl_out.segments()[2].style.offset, (std::pair{1, 0}));
}

TEST(TerminalView, CellColumnToIndex) {
  const termui::Text line("a漢b");
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {9, 3}, {-2, 0}};
  for (auto [col, want] : cases) EXPECT_EQ(_cell_column_to_index(line, col), want) << col;
  EXPECT_EQ(_cell_column_to_index(termui::Text("e\u0301x"), 1), 1);  // a combining mark counts one cell
  EXPECT_EQ(_cell_column_to_index(termui::Text(""), 3), 0);
}

TEST(TerminalView, SelectionPaintsCharacterSpans) {
  Fixture f({30, 8});
  TerminalView& v = f.app.view();
  termui::Screen& s = f.app.screen();
  const Style sel = s.get_component_rich_style("screen--selection");
  v.set_content("0123456789abcdef\nab漢字cd\nhello world\n" + std::string(40, 'x'));
  struct Case {
    Selection selection;
    int row;
    std::string want;
  } cases[] = {
      // From character 5 to the end of the text, not the padding.
      {Selection{Offset{5, 0}, Offset{2, 3}}, 0, "....." + std::string(11, '#') + std::string(14, '.')},
      {Selection{Offset{0, 0}, Offset{7, 0}}, 0, "#######" + std::string(23, '.')},
      {Selection{Offset{3, 0}, Offset{3, 0}}, 0, std::string(30, '.')},
      // Two wide characters are four cells.
      {Selection{Offset{2, 1}, Offset{4, 1}}, 1, "..####" + std::string(24, '.')},
      // A selection that outlived its rows paints what exists.
      {Selection{Offset{6, 2}, Offset{99, 9}}, 2, "......#####" + std::string(19, '.')},
  };
  for (const auto& c : cases) {
    s.set_selections({{&v, c.selection}});
    EXPECT_EQ(painted(v.render_line(c.row), sel), c.want) << c.row;
  }
  // After a highlight every cut piece carries its own offset.
  s.set_selections({{&v, Selection{Offset{6, 2}, Offset{11, 2}}}});
  const Strip row = v.render_line(2);
  EXPECT_EQ(offsets_of(row), (std::vector<std::optional<std::pair<int, int>>>{
                                 std::pair{0, 2}, std::pair{6, 2}, std::pair{11, 2}}));
  // Horizontal scroll of 3: the span (0, 10) paints cells 0..6.
  // Rows are folded at the view's width; widen the virtual area by hand to scroll.
  v.set_virtual_size({40, v.row_count()});
  v.set_scroll_offset({3, 0});
  ASSERT_EQ(v.scroll_x(), 3);
  s.set_selections({{&v, Selection{Offset{0, 3}, Offset{10, 3}}}});
  EXPECT_EQ(painted(v.render_line(3), sel), "#######" + std::string(23, '.'));
  EXPECT_EQ(v.render_line(3).segments().front().style.offset, (std::pair{0, 3}));
}

TEST(TerminalView, FollowsTheBottomAndKeepsItsPlaceWhenScrolledUp) {
  Fixture f({30, 8});  // view 30 x 7
  TerminalView& v = f.app.view();
  v.set_content(numbered(20));
  f.pilot.pause();
  EXPECT_TRUE(v.is_vertical_scroll_end());
  EXPECT_EQ(rtrim(f.pilot.row(7)), "line 19");
  v.set_content(numbered(25));
  f.pilot.pause();
  EXPECT_EQ(v.scroll_y(), 18);
  EXPECT_EQ(rtrim(f.pilot.row(7)), "line 24");
  v.scroll_to(std::nullopt, 3);
  v.set_content(numbered(30));
  f.pilot.pause();
  EXPECT_EQ(v.scroll_y(), 3);
  EXPECT_EQ(rtrim(f.pilot.row(1)), "line 3");
  v.scroll_end();
  v.set_content(numbered(31));
  f.pilot.pause();
  EXPECT_EQ(rtrim(f.pilot.row(7)), "line 30");
}

TEST(TerminalView, CopyHookCleansRowsAndClampsStaleSelections) {
  Fixture f({30, 8});
  TerminalView& v = f.app.view();
  EXPECT_EQ(v.get_selection(Selection{Offset{0, 0}, Offset{3, 0}}), std::nullopt);  // empty view
  v.set_pane_width(12);
  v.set_content("ab漢字cd\nhello world ▏\n");
  EXPECT_EQ(v.get_selection(Selection{Offset{2, 0}, Offset{14, 1}}),
            (std::pair<std::string, std::string>{"漢字cd\nhello world", "\n"}));
  EXPECT_EQ(v.get_selection(Selection{Offset{3, 0}, Offset{3, 0}}), std::nullopt);  // empty extraction
  // Content shrank under the selection: what is there, or nothing.
  v.set_content("ab");
  EXPECT_EQ(v.get_selection(Selection{Offset{1, 0}, Offset{14, 5}}),
            (std::pair<std::string, std::string>{"b", "\n"}));
  EXPECT_EQ(v.get_selection(Selection{Offset{4, 3}, Offset{9, 6}}), std::nullopt);
  v.set_content("\n");  // a selection on an empty last row
  EXPECT_EQ(v.get_selection(Selection{Offset{0, 1}, std::nullopt}), std::nullopt);
}

TEST(TerminalView, ClearContentEmptiesTheView) {
  Fixture f;
  TerminalView& v = f.app.view();
  v.set_pane_width(60);
  v.set_content("a\nb", PreviewCursor{true, 0, 0, 2});
  for (int round = 0; round < 2; ++round) {
    v.clear_content();
    EXPECT_TRUE(v.raw_lines().empty());
    EXPECT_EQ(v.row_count(), 0);
    EXPECT_TRUE(v.visual_to_logical().empty());
    EXPECT_EQ(v.strip_cache_size(), 0u);
    EXPECT_FALSE(v.cursor());
    EXPECT_EQ(v.cursor_content_y(), -1);
    EXPECT_EQ(v.cursor_logical_idx(), -1);
    EXPECT_FALSE(v.cursor_strip());
    EXPECT_EQ(v.virtual_size(), (Size{0, 0}));
    EXPECT_EQ(v.pane_width(), 60);
  }
}

// Lines of every kind the fold handles: wide, combining and zero-width
// characters, tabs, styles, links, controls, long words, blanks.
const std::vector<std::string>& varied_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> l = {
        "plain words that wrap at the narrow widths of this table",
        "",
        "漢字とかなの混じった文章、幅の広い文字。全角\u3000空白も",
        "emoji 👍🏽 party 🎉 family 👨‍👩‍👧 flag 🇯🇵 end",
        "combining e\u0301 a\u0300\u0301 zero\u200Bwidth cafe\u0301s",
        "\ttab\tseparated\tcolumns\t",
        "a\tb\t\tc  a tab at the edge\t",
        "\x1b[31mred\x1b[0m \x1b[1;32mbold green\x1b[0m \x1b[38;5;208morange\x1b[39m "
        "\x1b[48;2;10;20;30mtruecolor background\x1b[49m done",
        "\x1b[39;49mdefaults\x1b[0m \x1b[7mreverse\x1b[27m \x1b[4munder\x1b[24m \x1b[38:2::1:2:3mcolon\x1b[m",
        "see \x1b]8;;https://example.com/a\x1b\\the link\x1b]8;;\x1b\\ and \x1b]8;;http://x\x07another\x1b]8;;\x07 one",
        "\x1b[31m\x1b[0m",
        std::string(300, 'x'),
        "x\r",
        "bell\x07 and \x1b[2K erase \x1b[5A moves \x1b(B charset",
        "no-break\u00a0space, a C1 \u0085 control and \u202Ebidi\u202C marks",
        "invalid \xff\xfe bytes \xe6\xbc",
        "   leading blanks and trailing blanks      ",
        std::string(200, ' '),
        "\x1b[44m" + std::string(50, ' ') + "\x1b[0m",
    };
    std::string words;
    for (int i = 0; i < 60; ++i) words += (i % 7 ? "word " : "\x1b[35mlonger-word\x1b[0m ");
    l.push_back(words + std::string(150, 'y') + " tail");
    std::string cjk = "a";
    for (int i = 0; i < 90; ++i) cjk += i % 11 ? "漢" : " ";
    l.push_back(cjk);
    std::string styled_cjk = "\x1b[31m";
    for (int i = 0; i < 70; ++i) styled_cjk += i % 3 ? "字" : "\x1b[1m語\x1b[22m";
    l.push_back(styled_cjk + "\x1b[0m mixed");
    std::string tabs;
    for (int i = 0; i < 30; ++i) tabs += "c" + std::to_string(i) + "\t";
    l.push_back(tabs);
    return l;
  }();
  return lines;
}

// What the view draws and returns equals each line folded on its own at the
// view's width, in whatever order rows are first asked for: rows, their map
// to lines, the virtual size, drawn rows (cursor, letterbox, selection),
// copied selections and the row a triple click selects.
TEST(TerminalView, RowsAreTheLinesFoldedOneByOneInAnyOrder) {
  std::string content;
  for (const std::string& line : varied_lines()) content += line + "\n";
  content += "last";
  const std::vector<std::string_view> lines = TerminalView::split_lines(content);
  struct Case {
    int width;
    int max_lines;
    std::optional<PreviewCursor> cursor;
    int pane;
  } cases[] = {
      {1, 1000, std::nullopt, 0},
      {2, 1000, PreviewCursor{true, 1, 3, 6}, 0},
      {3, 40, PreviewCursor{true, 0, 0, 1}, 0},
      {7, 1000, PreviewCursor{true, 5, 2, 9}, 5},
      {13, 25, std::nullopt, 9},
      {16, 1000, PreviewCursor{true, 40, 1, 4}, 0},
      {40, 1000, PreviewCursor{true, 3, 0, 30}, 30},
      {80, 17, PreviewCursor{true, 200, 0, 2}, 0},
      {120, 1000, PreviewCursor{true, 0, 5, 8}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " max_lines " + std::to_string(c.max_lines));
    // lazy: first asked for its last rows, then upwards; forced: every row first.
    Fixture lazy({c.width, 10}), forced({c.width, 10}), fresh({c.width, 10});
    TerminalView& a = lazy.app.view();
    TerminalView& b = forced.app.view();
    ASSERT_EQ(a.size().width, c.width);
    for (TerminalView* v : {&a, &b, &fresh.app.view()}) {
      v->set_pane_width(c.pane);
      v->set_content(content, c.cursor, c.max_lines);
    }
    const std::vector<Strip> b_rows = b.strips();

    std::vector<Strip> ref;
    std::vector<int> ref_lines;
    for (std::size_t i = 0; i < lines.size(); ++i)
      for (const Strip& row : a._render_ansi_line(lines[i], c.width)) {
        ref.push_back(row);
        ref_lines.push_back(static_cast<int>(i));
      }
    const std::size_t drop = ref.size() > static_cast<std::size_t>(c.max_lines) ? ref.size() - c.max_lines : 0;
    ref.erase(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(drop));
    ref_lines.erase(ref_lines.begin(), ref_lines.begin() + static_cast<std::ptrdiff_t>(drop));
    int widest = 0;
    for (const Strip& row : ref) widest = std::max(widest, row.cell_length());
    const int n = static_cast<int>(ref.size());

    ASSERT_EQ(a.row_count(), n);
    EXPECT_EQ(a.visual_to_logical(), ref_lines);
    EXPECT_EQ(a.virtual_size(), (Size{widest, n}));
    const int cursor_y = TerminalView::_compute_cursor_line(c.cursor, n);
    EXPECT_EQ(a.cursor_content_y(), cursor_y);
    EXPECT_EQ(a.cursor_logical_idx(), cursor_y >= 0 ? ref_lines[static_cast<std::size_t>(cursor_y)] : -1);

    // Drawn rows, from the bottom (where the view is) upwards.
    const int height = a.size().height;
    ASSERT_TRUE(a.is_vertical_scroll_end());
    for (int top = std::max(n - height, 0);; top = std::max(top - height, 0)) {
      a.scroll_to(std::nullopt, top);
      b.scroll_to(std::nullopt, top);
      ASSERT_EQ(a.scroll_y(), top);
      for (int y = 0; y < height; ++y) {
        const Strip got = a.render_line(y);
        EXPECT_EQ(got, b.render_line(y)) << top + y;
        const int row = top + y;
        if (row < n && row != cursor_y && c.pane == 0) {
          EXPECT_EQ(got.text(), ref[static_cast<std::size_t>(row)].crop_extend(0, c.width).text()) << row;
        }
      }
      if (top == 0) break;
    }
    for (int row = 0; row < n; ++row) EXPECT_EQ(a.strip(row), ref[static_cast<std::size_t>(row)]) << row;
    EXPECT_EQ(a.strips(), ref);
    EXPECT_EQ(b_rows, ref);

    // A selection across folded rows: painted alike, copied alike, also by
    // a view that has drawn nothing yet.
    const Selection sel{Offset{1, n / 4}, Offset{2, n / 4 + 6}};
    lazy.app.screen().set_selections({{&a, sel}});
    forced.app.screen().set_selections({{&b, sel}});
    for (int y = 0; y < height; ++y) EXPECT_EQ(a.render_line(y), b.render_line(y)) << y;
    const auto copied = fresh.app.view().get_selection(sel);
    EXPECT_TRUE(copied);
    EXPECT_EQ(copied, b.get_selection(sel));
    EXPECT_EQ(copied, a.get_selection(sel));
    lazy.app.screen().clear_selections();

    // A triple click selects the visible row's text without trailing blanks.
    TerminalView& f = fresh.app.view();
    fresh.pilot.pause();
    for (int y : {0, height / 2, height - 1}) {
      const int row = f.scroll_y() + y;
      if (row >= n) continue;
      fresh.app.screen().clear_selections();
      fresh.clicks({0, 1 + y}, 3);
      const auto chars = static_cast<int>(
          base::utf8::decode(_usable_text(ref[static_cast<std::size_t>(row)].text())).size());
      if (chars == 0) {
        EXPECT_TRUE(fresh.app.screen().selections().empty()) << row;
      } else {
        ASSERT_EQ(fresh.app.screen().selections().size(), 1u) << row;
        EXPECT_EQ(fresh.app.screen().selections().at(&f), Selection::from_offsets({0, row}, {chars, row})) << row;
      }
    }
  }
}

TEST(TerminalView, RecordsCostsAndCollisionsWhileRecording) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  observability::shutdown_recorder();
  Fixture f({30, 8});
  TerminalView& v = f.app.view();
  double now = 0.0;
  v.set_clock([&] { return now; });
  testsupport::take_recorded_events();  // what the set-up recorded

  v.set_content("");
  v.set_content("one\ntwo\none");
  f.app.screen().set_selections({{&v, Selection{Offset{0, 0}, Offset{2, 1}}}});
  v.set_content("one\nthree");
  const Selection kept = f.app.screen().selections().at(&v);
  auto evs = testsupport::take_recorded_events("perf.");
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0]["kind"], "perf.set_content");
  EXPECT_EQ(evs[0]["total_lines"], 0);
  EXPECT_EQ(evs[0]["hit_rate"], 0.0);
  EXPECT_EQ(evs[1]["cache_hits"], 1);
  EXPECT_EQ(evs[1]["cache_misses"], 2);
  EXPECT_EQ(evs[1]["hit_rate"], 0.333);
  EXPECT_EQ(evs[1]["viewport"], nlohmann::json::parse("[30, 7]"));
  std::vector<std::string> keys;
  for (auto it = evs[1].begin(); it != evs[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 5, keys.end()),
            (std::vector<std::string>{"total_lines", "cache_hits", "cache_misses", "hit_rate", "ms_total",
                                      "ms_miss_parse", "cache_size", "viewport", "visual_rows"}));
  // New content under a selection: one collision event before the update's,
  // and the selection left as it was.
  EXPECT_EQ(evs[2]["kind"], "perf.selection_set_content_collision");
  EXPECT_EQ(evs[2]["old_strips"], 3);
  EXPECT_EQ(evs[2]["sel_start"], nlohmann::json::parse("[0, 0]"));
  EXPECT_EQ(evs[2]["sel_end"], nlohmann::json::parse("[2, 1]"));
  EXPECT_EQ(evs[3]["kind"], "perf.set_content");
  EXPECT_EQ(f.app.screen().selections().at(&v), kept);

  // Rendering rows: a span event for the selected row, costs into the tally.
  f.pilot.pause();
  EXPECT_GT(v.rl_count(), 0);
  evs = testsupport::take_recorded_events("perf.");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0]["kind"], "perf.selection_render_span");
  EXPECT_EQ(evs[0]["content_y"], 0);
  EXPECT_EQ(evs[0]["char_end"], 3);  // -1 replaced by the row's length
  EXPECT_EQ(evs[0]["row_text_preview"], "one");
}

TEST(TerminalView, RenderTallySummarisesAtMostEveryHalfSecond) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  observability::shutdown_recorder();
  TerminalView v;
  double now = 0.0;
  v.set_clock([&] { return now; });
  testsupport::take_recorded_events();
  now = 7.0;
  v._tally_render_line(1'000'000);  // opens the interval
  now = 7.3;
  v._tally_render_line(1'000'000);
  now = 7.5;
  v._tally_render_line(1'000'000);  // 0.5 s: one summary of all three
  EXPECT_EQ(v.rl_count(), 0);
  now = 7.6;
  v._tally_render_line(5);
  EXPECT_EQ(v.rl_count(), 1);
  const auto evs = testsupport::take_recorded_events("perf.");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "perf.render_line_summary");
  EXPECT_EQ(evs[0]["interval_s"], 0.5);
  EXPECT_EQ(evs[0]["calls"], 3);
  EXPECT_EQ(evs[0]["total_ms"], 3.0);
  EXPECT_EQ(evs[0]["mean_us"], 1000.0);
  EXPECT_EQ(evs[0]["virtual_rows"], 0);
}

TEST(TerminalView, NothingIsTimedOrRecordedWhileRecordingIsOff) {
  testsupport::ScopedEnv off("QUORVEL_DEBUG", std::nullopt);
  observability::shutdown_recorder();
  EXPECT_FALSE(_perf_enabled());
  _perf("set_content", {{"x", 1}});
  Fixture f({30, 8});
  f.app.view().set_content("a\nb");
  f.pilot.pause();
  EXPECT_EQ(f.app.view().rl_count(), 0);
  EXPECT_EQ(f.app.view().rl_last_flush_ts(), 0.0);
}

}  // namespace
}  // namespace quorvel::tui::widgets::preview
