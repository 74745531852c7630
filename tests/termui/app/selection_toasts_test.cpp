// Screen text selection (hit test through the "offset" meta, drag selection,
// copy) and toasts.
#include <gtest/gtest.h>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "termui/text/unicode.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::Tag;
using testing::TestApp;
using testing::widgets;

// A row-rendered view over fixed rows of segments; every segment carries the
// offset (characters before it in the row, row index).
class RowView : public Widget {
 public:
  // Rows are lists of segments; the height is fixed at 4 cells whatever the row count.
  RowView(std::vector<std::vector<std::string>> rows, WidgetOptions o = {}) : Widget(std::move(o)), rows_(std::move(rows)) {
    styles().height = Scalar::cells(4);
  }
  // The virtual width is the widest row in cells and the height the row count; for the sample,
  // "ab"+"漢字"+"cd" is 2+4+2 = 8 cells and "hello world" 11, giving {11, 2}.
  void on_mount() override {
    int w = 0;
    for (auto& r : rows_) {
      int cells = 0;
      for (auto& s : r) cells += cell_len(s);
      w = std::max(w, cells);
    }
    set_virtual_size({w, static_cast<int>(rows_.size())});
  }
  bool renders_lines() const override { return true; }
  // Screen row y maps to content row y plus the vertical scroll offset; past the last row a blank
  // strip of the widget's width is returned.
  Strip render_line(int y) override {
    const int row = y + scroll_offset().y;
    if (row >= static_cast<int>(rows_.size())) return Strip::blank(size().width);
    std::vector<Segment> segs;
    int chars = 0;
    for (auto& s : rows_[static_cast<std::size_t>(row)]) {
      // The offset style counts characters, not cells, before the segment, so in row 0 "漢字" starts
      // at 2 and "cd" at 4.
      segs.emplace_back(s, Style::from_offset(chars, row));
      chars += static_cast<int>(char_count(s));
    }
    return Strip(std::move(segs)).crop_extend(0, size().width);
  }
  // All rows are joined with newlines and the selection extracts its range from that text; "\n" is
  // given as the separator.
  std::optional<std::pair<std::string, std::string>> get_selection(const Selection& sel) override {
    std::string all;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i) all += "\n";
      for (auto& s : rows_[i]) all += s;
    }
    return std::make_pair(sel.extract(all), std::string("\n"));
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// allow goes to set_allow_select, so a test can build a view that refuses selection.
std::unique_ptr<RowView> sample(bool allow = true) {
  auto v = std::make_unique<RowView>(std::vector<std::vector<std::string>>{{"ab", "漢字", "cd"}, {"hello world"}},
                                     WidgetOptions{.id = "view"});
  v->set_allow_select(allow);
  return v;
}

TEST(Selection, HitTestReadsTheOffsetMetaInCharacters) {
  TestApp app([] { return widgets(sample()); });
  Pilot pilot(app, {20, 6});
  Screen& s = app.screen();
  Widget* view = &s.query_one("#view");
  struct Case {
    int x, y;
    std::optional<Offset> offset;
  } cases[] = {
      {0, 0, Offset{0, 0}}, {1, 0, Offset{1, 0}}, {2, 0, Offset{2, 0}}, {3, 0, Offset{2, 0}},  // both cells of 漢
      {4, 0, Offset{3, 0}}, {6, 0, Offset{4, 0}}, {7, 0, Offset{5, 0}},  {6, 1, Offset{6, 1}},
      {0, 2, std::nullopt},  // the blank rows below carry no offset
  };
  // Cells 2 and 3 both map to character 2 because 漢 is two cells wide; 字 covers cells 4 and 5, so
  // cell 6 is 'c', character 4.
  for (const auto& c : cases) {
    auto [w, off] = s.get_widget_and_offset_at(c.x, c.y);
    EXPECT_EQ(w, view) << c.x << "," << c.y;
    EXPECT_EQ(off, c.offset) << c.x << "," << c.y;
  }
  // Row 5 is below the four-row view, so the hit goes to the screen itself; x 99 is off the
  // 20-column screen and finds nothing.
  EXPECT_EQ(s.get_widget_and_offset_at(0, 5).first, &s);
  EXPECT_EQ(s.get_widget_and_offset_at(99, 0).first, nullptr);
}

TEST(Selection, DragSelectsInTheWidgetAndAPressClearsIt) {
  TestApp app([] { return widgets(sample()); });
  Pilot pilot(app, {20, 6});
  Screen& s = app.screen();
  Widget* view = &s.query_one("#view");
  // The drag ends on character 4 of row 1, and the selection's end is {5, 1}, so the character
  // under the release point is included: "cd\nhello".
  pilot.drag({6, 0}, {4, 1});
  ASSERT_EQ(s.selections().size(), 1u);
  EXPECT_EQ(s.selections().at(view), (Selection{Offset{4, 0}, Offset{5, 1}}));
  EXPECT_EQ(view->text_selection(), s.selections().at(view));
  EXPECT_EQ(s.get_selected_text(), std::optional<std::string>("cd\nhello"));
  // A plain press anywhere clears every selection.
  pilot.click_at({1, 1});
  EXPECT_TRUE(s.selections().empty());
  EXPECT_EQ(s.get_selected_text(), std::nullopt);
}

TEST(Selection, NoSelectionWhereTheWidgetRefusesIt) {
  TestApp app([] { return widgets(sample(false)); });
  Pilot pilot(app, {20, 6});
  pilot.drag({0, 0}, {5, 1});
  EXPECT_TRUE(app.screen().selections().empty());
}

TEST(RowRendering, RowsComeFromTheScrollOffsetWithinTheVirtualSize) {
  TestApp app([] {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 6; ++i) rows.push_back({"row " + std::to_string(i)});
    return widgets(std::make_unique<RowView>(rows, WidgetOptions{.id = "view"}));
  });
  Pilot pilot(app, {10, 5});
  Widget& v = app.screen().query_one("#view");
  EXPECT_EQ(v.virtual_size(), (Size{5, 6}));
  // Six content rows in a four-row view leave 6 - 4 = 2 rows to scroll.
  EXPECT_EQ(v.max_scroll_y(), 2);
  EXPECT_FALSE(v.is_vertical_scroll_end());
  // Content 5 cells wide fits in width 10, so x is held to 0; y is held to the maximum, 2.
  v.set_scroll_offset({3, 9});  // held to what the content allows
  pilot.pause();
  EXPECT_EQ(v.scroll_offset(), (Offset{0, 2}));
  EXPECT_TRUE(v.is_vertical_scroll_end());
  // The fifth row is the screen below the four-row view.
  EXPECT_EQ(pilot.rows(), (std::vector<std::string>{"row 2     ", "row 3     ", "row 4     ", "row 5     ", "          "}));
  // The hit test reports content rows, not screen rows.
  EXPECT_EQ(app.screen().get_widget_and_offset_at(1, 0).second, (Offset{1, 2}));
}

TEST(Selection, SpansAndExtraction) {
  const Selection one_row{Offset{2, 1}, Offset{5, 1}};
  const Selection rows{Offset{3, 0}, Offset{2, 2}};
  const Selection open_end{Offset{1, 1}, std::nullopt};
  // A span is a row's start and end characters, with -1 meaning to the end of the line; rows
  // outside the selection give none, and an open end runs to the end of the text.
  EXPECT_EQ(one_row.get_span(1), std::make_optional(std::make_pair(2, 5)));
  EXPECT_EQ(one_row.get_span(0), std::nullopt);
  EXPECT_EQ(rows.get_span(0), std::make_optional(std::make_pair(3, -1)));
  EXPECT_EQ(rows.get_span(1), std::make_optional(std::make_pair(0, -1)));
  EXPECT_EQ(rows.get_span(2), std::make_optional(std::make_pair(0, 2)));
  EXPECT_EQ(rows.get_span(3), std::nullopt);
  EXPECT_EQ(open_end.get_span(7), std::make_optional(std::make_pair(0, -1)));
  EXPECT_EQ(Selection::from_offsets({5, 2}, {1, 0}), (Selection{Offset{1, 0}, Offset{5, 2}}));

  const std::string text = "abcdef\n漢字かな\nxyz";
  // Row 1 "漢字かな" has four characters, so the span 2 to 5 is cut to the last two.
  EXPECT_EQ(one_row.extract(text), "かな");  // characters, not bytes or cells
  EXPECT_EQ(rows.extract(text), "def\n漢字かな\nxy");
  EXPECT_EQ(open_end.extract(text), "字かな\nxyz");
  // A selection that outlived its content is held to what exists.
  EXPECT_EQ((Selection{Offset{4, 0}, Offset{9, 9}}).extract(text), "ef\n漢字かな\nxyz");
  // A start past the text, or equal start and end, selects nothing.
  EXPECT_EQ((Selection{Offset{9, 9}, Offset{12, 12}}).extract(text), "");
  EXPECT_EQ((Selection{Offset{2, 0}, Offset{2, 0}}).extract(text), "");
  EXPECT_EQ(one_row.extract(""), "");
}

TEST(Selection, ComponentStyleComesFromTheStylesheet) {
  TestApp plain;
  Pilot p1(plain);
  // With no rule given, the selection component still gets a background; a .screen--selection rule
  // sets both colours.
  EXPECT_TRUE(plain.screen().get_component_rich_style("screen--selection").bgcolor.has_value());
  TestApp styled({}, ".screen--selection { background: #123456; color: #ffffff; }");
  Pilot p2(styled);
  Style st = styled.screen().get_component_rich_style("screen--selection");
  EXPECT_EQ(st.bgcolor, Color::from_rgb(0x12, 0x34, 0x56));
  EXPECT_EQ(st.color, Color::from_rgb(0xff, 0xff, 0xff));
}

TEST(Toasts, ShownWithSeverityThenExpire) {
  TestApp app([] { return widgets(std::make_unique<Tag>("body")); });
  Pilot pilot(app, {40, 8});
  app.notify("Please select a category", Severity::warning);
  // This toast expires after 0.05 s; the first keeps the default timeout, which outlasts the
  // polling below.
  app.notify("Name and directory are required", "", Severity::error, 0.05);
  pilot.pause();
  auto toasts = pilot.toasts();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0].message, "Please select a category");
  EXPECT_EQ(toasts[0].severity, Severity::warning);
  EXPECT_EQ(toasts[1].severity, Severity::error);
  auto rows = pilot.rows();
  // The later toast sits on the bottom row, the earlier one two rows above it.
  EXPECT_NE(rows[7].find("Name and directory are required"), std::string::npos);
  EXPECT_NE(rows[5].find("Please select a category"), std::string::npos);
  // Polls up to 200 times at 10 ms for the short toast to expire.
  for (int i = 0; i < 200 && pilot.toasts().size() > 1; ++i) pilot.pause(0.01);
  ASSERT_EQ(pilot.toasts().size(), 1u);
  EXPECT_EQ(pilot.toasts()[0].message, "Please select a category");
  EXPECT_EQ(pilot.row(7).find("Name and directory"), std::string::npos);
  EXPECT_EQ(parse_severity("warning"), Severity::warning);
  // An unknown severity name gives nullopt rather than a default.
  EXPECT_EQ(parse_severity("fatal"), std::nullopt);
  EXPECT_EQ(to_string(Severity::information), "information");
}

TEST(Toasts, ClearOfTheFooterWholeAndBrokenOnlyBetweenSentences) {
  TestApp app([] { return widgets(std::make_unique<Tag>("body")); });
  Pilot pilot(app, {80, 12});
  // A margin of 1 keeps the bottom row, the footer's, free of toasts.
  app.set_toast_margin(1);
  // Three sentences, wider together than a toast.
  const auto message = [](int n) {
    return "Toast " + std::to_string(n) + " could not be created: the directory does not exist. Pick another one.";
  };
  const std::vector<std::string> sentences = {"could not be created:", "the directory does not exist.",
                                              "Pick another one."};
  // Each message is three sentences; at this width a shown toast wraps to three rows broken after
  // ':' or '.', so the toast rows come in multiples of three.
  for (int n = 0; n < 5; ++n) app.notify(message(n), Severity::error, 60.0);
  pilot.pause();
  const auto rows = pilot.rows();
  EXPECT_EQ(rows[11].find_first_not_of(' '), std::string::npos) << rows[11];  // the footer row stays free
  // Every toast row holds whole sentences.
  int toast_rows = 0;
  for (const std::string& row : rows) {
    const std::size_t first = row.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    std::string text = row.substr(first);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    ++toast_rows;
    EXPECT_TRUE(text.ends_with(":") || text.ends_with(".")) << text;
  }
  // Each toast shows whole or not at all, the newest at the bottom.
  for (int n = 0; n < 5; ++n) {
    int parts = 0;
    for (const std::string& row : rows)
      if (row.find("Toast " + std::to_string(n) + " ") != std::string::npos) ++parts;
    // A toast that does not fit is left out whole rather than cut, so each header appears at most
    // once, and the newest, n = 4, must appear.
    EXPECT_LE(parts, 1);
    if (n == 4) {
      EXPECT_EQ(parts, 1);
    }
  }
  EXPECT_EQ(toast_rows % 3, 0) << toast_rows;
}

}  // namespace
}  // namespace termui
