// Damage tracking: after any sequence of changes the incrementally built
// frame (and what the screen writer holds) equals a from-scratch render of
// the same state; work follows the change (untouched widgets are not
// rendered again, one changed row renders one row, an idle app no frame).
#include <gtest/gtest.h>

#include <random>

#include "damage_rig.hpp"
#include "termui/app/compositor.hpp"
#include "termui/app/pilot.hpp"
#include "termui/widgets/containers.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::DamageRigApp;
using testing::kGridCols;
using testing::kGridRows;

class Notice : public ModalScreen<bool> {
 public:
  std::vector<std::unique_ptr<Widget>> compose() override {
    auto box = std::make_unique<testing::Plain>(WidgetOptions{.id = "notice"}, "Really stop the session?");
    box->styles().width = Scalar::cells(30);
    box->styles().height = Scalar::cells(3);
    box->styles().background = Color::from_rgb(0x40, 0, 0);
    std::vector<std::unique_ptr<Widget>> out;
    out.push_back(std::move(box));
    return out;
  }
};

// What a terminal would show for rows, drawn by a writer with no history.
std::vector<Cell> shown(const std::vector<Strip>& rows, Size size) {
  ScreenWriter w(size);
  w.render(rows);
  return w.cells();
}

void expect_frame_matches_fresh_render(App& app, const std::string& step) {
  Compositor fresh;
  std::vector<Strip> reference = fresh.compose(app.screen_stack(), app.toasts(), app.size(), nullptr, true);
  const auto want = shown(reference, app.size());
  ASSERT_EQ(app.frame().size(), reference.size()) << step;
  const auto got = shown(app.frame(), app.size());
  for (int y = 0; y < app.size().height; ++y) {
    const auto row_of = [&](const std::vector<Cell>& cells) {
      return std::vector<Cell>(cells.begin() + y * app.size().width, cells.begin() + (y + 1) * app.size().width);
    };
    ASSERT_TRUE(row_of(got) == row_of(want))
        << step << ": row " << y << "\n got: " << app.frame()[static_cast<std::size_t>(y)].text()
        << "\nwant: " << reference[static_cast<std::size_t>(y)].text();
  }
  // The writer, which diffs frame against frame, shows the same.
  ASSERT_TRUE(app.screen_writer().cells() == want) << step << ": the screen writer went astray";
}

TEST(Damage, IncrementalFramesEqualAFreshRenderOverRandomChanges) {
  DamageRigApp app;
  Pilot pilot(app, {250, 60});
  std::mt19937 rng(1234);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  bool modal = false;
  for (int step = 0; step < 150; ++step) {
    std::string what;
    const int r = pick(kGridRows), c = pick(kGridCols);
    switch (pick(11)) {
      case 0: case 1:
        what = "hover";
        pilot.hover(pick(4) ? app.cell_center(r, c) : Offset{pick(250), pick(60)});
        break;
      case 2:
        what = "log line";
        app.log().set_line(pick(app.log().line_count()), "changed " + std::to_string(step));
        break;
      case 3:
        what = "cell text";
        app.cell(r, c).set_text(pick(2) ? "x" : "a longer cell text " + std::to_string(step));
        break;
      case 4:
        what = "paint class";
        app.cell(r, c).toggle_class("marked");
        break;
      case 5:
        what = "layout class";
        app.cell(r, c).toggle_class("tall");
        break;
      case 6:
        what = "display";
        app.cell(r, c).set_display(!app.cell(r, c).display());
        break;
      case 7:
        what = "scroll";
        app.log().set_scroll_offset({0, pick(150)});
        break;
      case 8:
        what = "toast";
        if (pick(3)) app.notify("saved " + std::to_string(step), "Note");
        else app.clear_notifications();
        break;
      case 9:
        what = "modal";
        if (modal) app.pop_screen();
        else app.push_screen(std::make_unique<Notice>());
        modal = !modal;
        break;
      case 10:
        what = pick(8) ? "click" : "resize";
        if (what == "click") pilot.click_at(app.cell_center(r, c));
        else pilot.resize(pick(2) ? Size{250, 60} : Size{200, 50});
        break;
    }
    pilot.pause();
    expect_frame_matches_fresh_render(app, "step " + std::to_string(step) + " (" + what + ")");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Widgets that come and go between whole frames (a list's rows as sessions
// come and go) leave nothing behind in the compositor: what it keeps stays
// bounded by what is on the screen, and frames stay exact.
TEST(Damage, WidgetsThatComeAndGoLeaveNothingBehind) {
  DamageRigApp app;
  Pilot pilot(app, {250, 60});
  const std::size_t on_screen = app.compositor().remembered();
  ASSERT_GT(on_screen, 0u);
  Widget& row = *app.cell(0, 0).parent();
  for (int step = 0; step < 600; ++step) {
    // The row's last cell goes and a new one takes its place.
    row.children().back()->remove();
    row.mount(std::make_unique<termui::testing::GridCell>("new " + std::to_string(step)));
    pilot.pause();
    ASSERT_LE(app.compositor().remembered(), 2 * on_screen + 64 + 2) << "step " << step;
  }
  expect_frame_matches_fresh_render(app, "after the rows came and went");
}

// Only the damaged cells are painted again: a toast of wide characters
// lying across the edges of what changed under it (grid cells, log lines)
// stays whole, at every offset of its characters against those edges.
TEST(Damage, WideCharactersAcrossTheEdgesOfTheDamageStayWhole) {
  DamageRigApp app;
  Pilot pilot(app, {250, 44});  // the toasts reach up over the grid's last row
  std::mt19937 rng(4321);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const int top_row = kGridRows - 1;  // the grid row under the toasts
  for (int step = 0; step < 120; ++step) {
    std::string what;
    switch (pick(6)) {
      case 0: {
        what = "toast";
        // Three to six lines of 20 to 79 wide characters, an ASCII letter
        // ending some: its left edge lands on every column parity.
        std::string message;
        for (int line = 3 + pick(4); line > 0; --line) {
          for (int i = 20 + pick(60); i > 0; --i) message += "\u4fdd";
          message += pick(2) ? "x. " : ". ";
        }
        app.clear_notifications();
        app.notify(message, "");
        break;
      }
      case 1: case 2:
        what = "cell under the toast";
        app.cell(top_row - pick(2), pick(kGridCols)).set_text(pick(2) ? "y" : "\u5b8c\u4e86 " + std::to_string(step));
        break;
      case 3:
        what = "hover under the toast";
        pilot.hover(app.cell_center(top_row - pick(2), pick(kGridCols)));
        break;
      case 4:
        what = "log line under the toast";
        app.log().set_line(app.log().scroll_offset().y + app.log().size().height - 1 - pick(4),
                           "changed \u5b8c " + std::to_string(step));
        break;
      case 5:
        what = "paint class";
        app.cell(top_row, pick(kGridCols)).toggle_class("marked");
        break;
    }
    pilot.pause();
    expect_frame_matches_fresh_render(app, "step " + std::to_string(step) + " (" + what + ")");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Damage, WorkFollowsTheChange) {
  DamageRigApp app;
  Pilot pilot(app, {250, 60});
  auto& log = app.log();
  const int visible_rows = log.size().height;
  ASSERT_GT(visible_rows, 10);

  // A hover change elsewhere renders nothing of the log and keeps its rows.
  const std::vector<Strip> before = app.frame();
  int renders = log.renders;
  pilot.hover(app.cell_center(3, 2));
  pilot.hover(app.cell_center(3, 3));
  EXPECT_EQ(log.renders, renders);
  const Region hovered = app.cell(3, 3).region();
  int kept = 0;
  for (int y = 0; y < app.size().height; ++y) {
    const bool touched = y >= app.cell(3, 2).region().y && y < hovered.bottom();
    if (!touched && app.frame()[static_cast<std::size_t>(y)].same_as(before[static_cast<std::size_t>(y)])) ++kept;
  }
  EXPECT_EQ(kept, app.size().height - (hovered.bottom() - app.cell(3, 2).region().y));

  // One changed line renders one row.
  renders = log.renders;
  log.set_line(5, "five, changed");
  pilot.pause();
  EXPECT_EQ(log.renders, renders + 1);

  // An idle app makes no frame.
  EXPECT_FALSE(app.process_pending());
}

TEST(Damage, ScrollingContainersWithAScrollbarStayExact) {
  testing::TestApp app(
      [] {
        std::vector<std::unique_ptr<Widget>> kids;
        for (int i = 0; i < 40; ++i)
          kids.push_back(std::make_unique<testing::Tag>("item " + std::to_string(i), WidgetOptions{.id = "t" + std::to_string(i)}));
        auto list = std::make_unique<VerticalScroll>(WidgetOptions{.id = "list"}, std::move(kids));
        list->styles().height = Scalar::cells(10);
        return testing::widgets(std::move(list), std::make_unique<testing::Tag>("below", WidgetOptions{.id = "below"}));
      },
      "Tag:hover { background: #304050; }");
  Pilot pilot(app, {30, 14});
  std::mt19937 rng(99);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto& list = app.screen().query_one("#list");
  for (int step = 0; step < 120; ++step) {
    switch (pick(4)) {
      case 0: list.set_scroll_offset({0, pick(35)}); break;
      case 1: app.screen().query_one<testing::Tag>("#t" + std::to_string(pick(40))).update(pick(2) ? "x" : "a\nb"); break;
      case 2: pilot.hover({pick(30), pick(14)}); break;
      case 3: pilot.drag({29, pick(10)}, {29, pick(10)}); break;  // the scrollbar column
    }
    pilot.pause();
    expect_frame_matches_fresh_render(app, "step " + std::to_string(step));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A container leaves the cells its children paint to them, and a widget
// the cells its content rows cover: whatever shows through (a hidden
// child, one not displayed, a layer, an offset child over its neighbour,
// wide characters under a modal) is the same as when every widget fills its
// whole area first, and so is which widget owns each cell.
TEST(Damage, CellsLeftToChildrenAreTheCellsAFullFillGives) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"backgrounds", ""},
      {"hidden child", "#mid { visibility: hidden; }"},
      {"hidden leaf", "#a { visibility: hidden; }"},
      {"not displayed", "#b { display: none; }"},
      {"layer", "#b { layer: above; offset: 3 1; }"},
      {"offset over a neighbour", "#a { offset: 4 1; }"},
      {"borders and padding", "#mid { border: round; padding: 1 2; } #a { border: heavy; }"},
  };
  for (const auto& [what, css] : cases) {
    SCOPED_TRACE(what);
    testing::TestApp app(
        [] {
          auto mid = std::make_unique<testing::Box>(
              WidgetOptions{.id = "mid"},
              testing::widgets(std::make_unique<testing::Tag>("a \u5b8c\u4e86 wide", WidgetOptions{.id = "a"}),
                               std::make_unique<testing::Tag>("b\nb", WidgetOptions{.id = "b"})));
          auto outer = std::make_unique<testing::Box>(
              WidgetOptions{.id = "outer"},
              testing::widgets(std::move(mid), std::make_unique<testing::Tag>("\u4fdd\u4fdd c", WidgetOptions{.id = "c"})));
          return testing::widgets(std::move(outer));
        },
        "#outer { background: #102030; padding: 1; }"
        "#mid { height: 8; background: #203040; layout: horizontal; }"
        "#a { width: 12; background: #304050; }"
        "#b { width: 9; background: #405060; }"
        "#c { background: #506070; }" +
            css);
    Pilot pilot(app, {40, 14});
    // Owners: a whole compose that leaves cells to what covers them against
    // the fresh one.
    const auto same_owners = [&](const std::string& step) {
      Compositor fresh, left;
      fresh.compose(app.screen_stack(), app.toasts(), app.size(), nullptr, true);
      left.compose(app.screen_stack(), app.toasts(), app.size(), nullptr, false);
      for (int y = 0; y < app.size().height; ++y)
        for (int x = 0; x < app.size().width; ++x) {
          ASSERT_EQ(left.widget_at(x, y), fresh.widget_at(x, y)) << step << " at " << x << "," << y;
          ASSERT_EQ(left.offset_at(x, y), fresh.offset_at(x, y)) << step << " at " << x << "," << y;
        }
    };
    expect_frame_matches_fresh_render(app, "first frame");
    same_owners("first frame");
    app.screen().query_one<testing::Tag>("#a").update("a \u4fdd changed");
    pilot.pause();
    expect_frame_matches_fresh_render(app, "changed");
    same_owners("changed");
    app.push_screen(std::make_unique<Notice>());
    pilot.pause();
    expect_frame_matches_fresh_render(app, "modal");
    same_owners("modal");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace termui
