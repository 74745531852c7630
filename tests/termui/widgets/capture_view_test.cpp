// A panel built the way a live terminal-capture panel is built on the
// framework: text widgets for a header, a banner, a footer and a bar shown
// by a class, and a row-rendered ScrollView that keeps pre-rendered rows,
// follows the end, letterboxes, tags every segment with its content offset,
// paints the screen's selection, selects a word or a row on a double or
// triple click (only while the app allows it) and copies its rows as text.
// The tests drive it through the Pilot like a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "support/styled_text.hpp"
#include "termui/event/events.hpp"
#include "termui/text/console.hpp"
#include "termui/text/unicode.hpp"
#include "termui/widgets/scroll_view.hpp"
#include "termui/widgets/static.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::widgets;

// What the view asks of the app it runs in.
class SelectGate {
 public:
  virtual ~SelectGate() = default;
  virtual bool selecting_allowed() const = 0;
};

std::string usable(std::string text) {
  for (;;) {
    if (!text.empty() && text.back() == ' ') text.pop_back();
    else if (text.size() >= 3 && text.compare(text.size() - 3, 3, "▏") == 0) text.resize(text.size() - 3);
    else return text;
  }
}

using testsupport::with_offsets;

class CaptureView : public ScrollView {
 public:
  explicit CaptureView(WidgetOptions o = {}) : ScrollView(std::move(o)) {
    set_css_type("CaptureView", "CaptureView { overflow-x: hidden; }");
    handle<events::Click>([this](events::Click& e) { on_click(e); });
  }

  bool allow_select() const override {
    if (!Widget::allow_select()) return false;
    auto* gate = dynamic_cast<const SelectGate*>(app());
    return gate && gate->selecting_allowed();
  }

  // Lines of ANSI text, reflowed at the view's width.
  void set_content(const std::string& content) {
    const bool at_end = is_vertical_scroll_end() || max_scroll_y() == 0;
    const int old_y = scroll_y();
    const int width = std::max(size().width, 1);
    strips_.clear();
    int widest = 0;
    std::size_t pos = 0;
    while (pos <= content.size() && !content.empty()) {
      std::size_t nl = content.find('\n', pos);
      if (nl == std::string::npos) nl = content.size();
      const Text line = Text::from_ansi(std::string_view(content).substr(pos, nl - pos));
      Console& console = app()->console();
      for (const Strip& s : console.render_lines(line, width, true)) {
        strips_.push_back(s);
        widest = std::max(widest, s.cell_length());
      }
      pos = nl + 1;
    }
    set_virtual_size({widest, static_cast<int>(strips_.size())});
    refresh();
    if (at_end) scroll_end();
    else scroll_to(std::nullopt, old_y);
  }

  int pane_width = 0;
  int rendered = 0;

  Strip render_line(int y) override {
    ++rendered;
    const auto [sx, sy] = scroll_offset();
    const int row = sy + y;
    const int width = size().width;
    if (width <= 0) return Strip::blank(0);
    const bool box = pane_width > 0 && pane_width < width;
    if (row < 0 || row >= static_cast<int>(strips_.size())) {
      return box ? letterbox(Strip(), sx, width) : Strip::blank(width, rich_style());
    }
    const Strip strip = strips_[static_cast<std::size_t>(row)].apply_style(rich_style());
    Strip out = box ? letterbox(strip, sx, width) : strip.crop_extend(sx, sx + width, rich_style());
    out = with_offsets(out, row);
    const auto sel = text_selection();
    if (!sel) return out;
    const auto span = sel->get_span(row);
    if (!span) return out;
    const std::u32string text = base::utf8::decode(strips_[static_cast<std::size_t>(row)].text());
    const int end = span->second == -1 ? static_cast<int>(text.size()) : span->second;
    auto cells = [&](int n) { return n > 0 ? cell_len(std::u32string_view(text).substr(0, std::min<std::size_t>(n, text.size()))) : 0; };
    const int a = std::max(0, cells(span->first) - sx);
    int b = std::max(a, cells(end) - sx);
    if (!(b > a && a < out.cell_length())) return out;
    b = std::min(b, out.cell_length());
    const Style sel_style = screen()->get_component_rich_style("screen--selection");
    const Strip mid_src = out.crop(a, b);
    const Strip mid(Segment::apply_style(mid_src.segments(), nullptr, &sel_style), mid_src.cell_length());
    return with_offsets(Strip::join({out.crop(0, a), mid, out.crop(b, out.cell_length())}), row);
  }

  std::optional<std::pair<std::string, std::string>> get_selection(const Selection& selection) override {
    if (strips_.empty()) return std::nullopt;
    std::string buffer;
    for (std::size_t i = 0; i < strips_.size(); ++i) {
      if (i) buffer += '\n';
      buffer += strips_[i].text();
    }
    const std::string got = selection.extract(buffer);
    if (got.empty()) return std::nullopt;
    std::string cleaned;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t nl = got.find('\n', pos);
      cleaned += usable(got.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      cleaned += '\n';
      pos = nl + 1;
    }
    return std::make_pair(cleaned, std::string("\n"));
  }

  const std::vector<Strip>& strips() const { return strips_; }

 private:
  Strip letterbox(const Strip& content, int sx, int width) const {
    std::vector<Segment> segs = content.crop_extend(sx, sx + pane_width, rich_style()).segments();
    segs.emplace_back("▏", Style::parse("#3a3a3a"));
    if (width - pane_width - 1 > 0) segs.emplace_back(std::string(static_cast<std::size_t>(width - pane_width - 1), ' '), rich_style());
    return Strip(std::move(segs), width);
  }

  void on_click(events::Click& e) {
    if (!allow_select() || e.chain < 2) return;
    auto [w, off] = screen()->get_widget_and_offset_at(e.screen_x, e.screen_y);
    if (w != this || !off) return;
    if (off->y < 0 || off->y >= static_cast<int>(strips_.size())) return;
    const std::u32string text = base::utf8::decode(usable(strips_[static_cast<std::size_t>(off->y)].text()));
    if (text.empty()) return;
    int start = 0, end = static_cast<int>(text.size());
    if (e.chain == 2) {
      const int i = std::clamp(off->x, 0, end - 1);
      if (!is_word_char(text[static_cast<std::size_t>(i)])) return;
      start = end = i;
      while (start > 0 && is_word_char(text[static_cast<std::size_t>(start - 1)])) --start;
      while (end < static_cast<int>(text.size()) && is_word_char(text[static_cast<std::size_t>(end)])) ++end;
    }
    e.stop();
    e.prevent_default();
    screen()->set_selections({{this, Selection::from_offsets({start, off->y}, {end, off->y})}});
  }

  std::vector<Strip> strips_;
};

class Panel : public Widget {
 public:
  class Clicked : public Message {};

  explicit Panel(WidgetOptions o = {}) : Widget(std::move(o)) {
    handle<events::Click>([this](events::Click&) {
      if (has_session) post<Clicked>();
    });
  }
  std::vector<std::unique_ptr<Widget>> compose() override {
    return widgets(std::make_unique<Static>("", WidgetOptions{.id = "header"}),
                   std::make_unique<Static>("[#444444]Welcome[/#444444]", WidgetOptions{.id = "welcome"}, true),
                   std::make_unique<CaptureView>(WidgetOptions{.id = "log"}),
                   std::make_unique<Static>("", WidgetOptions{.id = "footer"}),
                   std::make_unique<Static>("", WidgetOptions{.id = "bar"}));
  }
  void show_session(const std::string& name) {
    has_session = true;
    query_one<Static>("#welcome").set_display(false);
    query_one<Static>("#header").set_display(true);
    query_one<CaptureView>("#log").set_display(true);
    query_one<Static>("#footer").set_display(false);
    query_one<Static>("#header").update(" " + name);
  }
  bool has_session = false;
};

constexpr const char* kCss =
    "Panel { height: 1fr; }\n"
    "#header { height: 1; }\n"
    "#bar { display: none; height: 2; }\n"
    "#bar.visible { display: block; }\n";

class PanelApp : public wtest::TestApp, public SelectGate {
 public:
  PanelApp()
      : TestApp([] { return widgets(std::make_unique<Panel>(WidgetOptions{.id = "panel"})); }, kCss) {
    set_clock([this] { return clock; });
  }
  bool selecting_allowed() const override { return interactive; }
  bool interactive = true;
  double clock = 100.0;

  Panel& panel() { return screen().query_one<Panel>("#panel"); }
  CaptureView& view() { return screen().query_one<CaptureView>("#log"); }
};

struct Fixture {
  Fixture() : pilot(app, {30, 8}) {
    app.panel().show_session("demo");
    pilot.pause();
  }
  // A click chain of `times` at a cell, then time moves on so the next
  // chain starts afresh.
  void clicks(Offset at, int times) {
    pilot.click_at(at, times);
    app.clock += 1.0;
  }
  PanelApp app;
  Pilot pilot;
};

TEST(CaptureView, DefaultCssAndFocus) {
  Fixture f;
  CaptureView& v = f.app.view();
  EXPECT_EQ(v.computed().overflow_x, ScrollOverflow::hidden);  // its own DEFAULT_CSS over ScrollView's
  EXPECT_FALSE(v.can_focus());
  f.app.view().set_content("x");
  f.pilot.pause();
  f.clicks({1, 1}, 1);
  EXPECT_EQ(f.app.focused(), nullptr);
  // Lookups by id: kind checked, nothing found before the id exists.
  EXPECT_THROW(f.app.panel().query_one<Static>("#log"), WrongType);
  EXPECT_THROW(f.app.panel().query_one<Static>("#nothing"), NoMatches);
  Panel loose;
  EXPECT_THROW(loose.query_one<Static>("#header"), NoMatches);
}

TEST(CaptureView, LayoutOfTheChildrenFollowsDisplayAndClasses) {
  Fixture f;
  Panel& p = f.app.panel();
  CaptureView& v = f.app.view();
  // Header 1 row, view the rest of 8 rows; footer and bar take no room.
  EXPECT_EQ(p.query_one<Static>("#header").region().height, 1);
  EXPECT_EQ(v.size(), (Size{30, 7}));
  EXPECT_EQ(rtrim(f.pilot.row(0)), " demo");
  Static& bar = p.query_one<Static>("#bar");
  bar.update("⚠ [x] stays\n  [a] Allow");  // literal: no markup
  bar.add_class("visible");
  f.pilot.pause();
  EXPECT_EQ(v.size().height, 5);
  EXPECT_EQ(rtrim(f.pilot.row(6)), "⚠ [x] stays");
  EXPECT_EQ(rtrim(f.pilot.row(7)), "  [a] Allow");
  bar.add_class("visible");  // once only
  EXPECT_EQ(std::count(bar.classes().begin(), bar.classes().end(), "visible"), 1);
  bar.remove_class("visible");
  bar.update("");
  p.query_one<Static>("#footer").update(" 3 earlier lines truncated ");
  p.query_one<Static>("#footer").set_display(true);
  f.pilot.pause();
  EXPECT_EQ(v.size().height, 6);
  EXPECT_EQ(rtrim(f.pilot.row(7)), " 3 earlier lines truncated");
  // The banner parses its colour markup.
  p.query_one<Static>("#welcome").set_display(true);
  f.pilot.pause();
  EXPECT_EQ(p.query_one<Static>("#welcome").text().plain(), "Welcome");
  EXPECT_EQ(wtest::style_of(f.pilot, 1, "Welcome").color, Color::from_rgb(0x44, 0x44, 0x44));
}

TEST(CaptureView, FollowsTheEndAndKeepsAPlaceAwayFromIt) {
  Fixture f;
  CaptureView& v = f.app.view();
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + std::string("\x1b[32mline ") + std::to_string(i);
    return s;
  };
  v.set_content(lines(20));
  f.pilot.pause();
  EXPECT_EQ(v.virtual_size(), (Size{7, 20}));
  EXPECT_TRUE(v.is_vertical_scroll_end());
  EXPECT_EQ(rtrim(f.pilot.row(7)), "line 19");
  v.set_content(lines(25));
  EXPECT_EQ(v.scroll_y(), 18);
  v.scroll_to(std::nullopt, 3);
  v.set_content(lines(30));
  EXPECT_EQ(v.scroll_y(), 3);
  f.pilot.pause();
  EXPECT_EQ(rtrim(f.pilot.row(1)), "line 3");
  // A line wider than the view folds into rows of the view's width.
  v.set_content(std::string(45, 'w'));
  EXPECT_EQ(v.virtual_size(), (Size{30, 2}));
  v.set_content("");
  EXPECT_EQ(v.virtual_size(), (Size{0, 0}));
  EXPECT_TRUE(v.is_vertical_scroll_end());
}

TEST(CaptureView, ClickChainsSelectAWordOrARowOnlyWhenAllowed) {
  Fixture f;
  CaptureView& v = f.app.view();
  Screen& s = f.app.screen();
  v.set_content("hello world\n\x1b[31mfoo\x1b[0m bar baz");
  f.pilot.pause();
  // Rows 1 and 2 of the screen hold content rows 0 and 1.
  f.pilot.clear_messages();
  f.clicks({8, 1}, 2);  // double click on "world"
  ASSERT_EQ(s.selections().size(), 1u);
  EXPECT_EQ(s.selections().at(&v), (Selection{Offset{6, 0}, Offset{11, 0}}));
  EXPECT_EQ(s.get_selected_text(), std::optional<std::string>("world"));
  // The first click of the chain reached the panel; the second was stopped.
  EXPECT_EQ(f.pilot.messages_of<Panel::Clicked>().size(), 1u);
  EXPECT_EQ(f.pilot.messages_of<events::Click>().size(), 1u);
  // Painted: the cells of "world", not those of "hello" or the padding.
  const Style sel = s.get_component_rich_style("screen--selection");
  EXPECT_EQ(wtest::style_of(f.pilot, 1, "world").bgcolor, sel.bgcolor);
  EXPECT_NE(wtest::style_of(f.pilot, 1, "hello").bgcolor, sel.bgcolor);

  f.clicks({1, 2}, 3);  // triple click: the whole visual row
  EXPECT_EQ(s.selections().at(&v), (Selection{Offset{0, 1}, Offset{11, 1}}));
  EXPECT_EQ(s.get_selected_text(), std::optional<std::string>("foo bar baz"));
  EXPECT_EQ(wtest::style_of(f.pilot, 2, "foo").color, Color::parse("red"));  // own colour kept under the highlight
  EXPECT_EQ(wtest::style_of(f.pilot, 2, "foo").bgcolor, sel.bgcolor);
  f.clicks({1, 2}, 4);  // a longer chain selects the row as well
  EXPECT_EQ(s.selections().at(&v), (Selection{Offset{0, 1}, Offset{11, 1}}));

  f.clicks({20, 1}, 2);  // past the row's text: nothing under the pointer is a word
  f.clicks({5, 5}, 2);   // below the content: no offset there
  EXPECT_TRUE(s.selections().empty());

  // Not allowed: no selection by clicks or drags, every click reaches the panel.
  f.app.interactive = false;
  f.pilot.clear_messages();
  f.clicks({8, 1}, 2);
  f.pilot.drag({0, 1}, {4, 2});
  EXPECT_TRUE(s.selections().empty());
  EXPECT_EQ(f.pilot.messages_of<Panel::Clicked>().size(), 3u);
}

TEST(CaptureView, DragSelectsAcrossRowsAndCopiesCleanLines) {
  Fixture f;
  CaptureView& v = f.app.view();
  v.pane_width = 12;  // letterbox: content in 12 cells, the marker in column 12
  v.set_content("ab漢字cd\nhello world");
  f.pilot.pause();
  EXPECT_EQ(rtrim(f.pilot.row(1)), "ab漢字cd    ▏");
  // Offsets count characters; the marker and the padding carry offsets too.
  const struct {
    int x;
    Offset at;
  } cases[] = {{0, {0, 0}}, {3, {2, 0}}, {4, {3, 0}}, {6, {4, 0}}, {12, {10, 0}}, {13, {11, 0}}, {29, {27, 0}}};
  for (const auto& c : cases) {
    auto [w, off] = f.app.screen().get_widget_and_offset_at(c.x, 1);
    EXPECT_EQ(w, &v) << c.x;
    EXPECT_EQ(off, std::optional<Offset>(c.at)) << c.x;
  }
  f.pilot.drag({2, 1}, {13, 2});
  const Screen& s = f.app.screen();
  ASSERT_EQ(s.selections().size(), 1u);
  // The pointer ended on the padding right of the marker: character 13.
  EXPECT_EQ(s.selections().at(&v), (Selection{Offset{2, 0}, Offset{14, 1}}));
  EXPECT_EQ(f.app.screen().get_selected_text(), std::optional<std::string>("漢字cd\nhello world"));
  // A selection that outlives shorter content extracts what is left.
  v.set_content("ab");
  EXPECT_EQ(f.app.screen().get_selected_text(), std::nullopt);
  v.set_content("");
  EXPECT_EQ(f.app.screen().get_selected_text(), std::nullopt);
}

}  // namespace
}  // namespace termui
