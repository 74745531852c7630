// ScrollView: a row-rendered view over a virtual size; scroll position
// clamped to the content, scroll_end / is_vertical_scroll_end for following
// the end, the mouse wheel, overflow-x: hidden, and the end kept across
// resizes.
#include "termui/widgets/scroll_view.hpp"

#include <gtest/gtest.h>

#include "termui/event/events.hpp"
#include "base/utf8.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/static.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::TestApp;
using wtest::widgets;

// Rows "row 0", "row 1", ... drawn one at a time at the scroll position.
class Rows : public ScrollView {
 public:
  explicit Rows(int n, WidgetOptions o = {}) : ScrollView(std::move(o)) { set_count(n); }
  // Replaces the rows the way a live view does: at the end before, at the
  // end after.
  void set_count(int n, int width = 0) {
    const bool follow = is_vertical_scroll_end();
    count_ = n;
    set_virtual_size({width ? width : 8, n});
    refresh();
    if (follow) scroll_end();
  }
  Strip render_line(int y) override {
    const int w = size().width;
    const int row = scroll_y() + y;
    if (row < 0 || row >= count_) return Strip::blank(w);
    std::string text = "row " + std::to_string(row);
    text += std::string(static_cast<std::size_t>(std::max(0, virtual_size().width - 8)), '.');
    return Strip({Segment(text)}).crop_extend(scroll_x(), scroll_x() + w);
  }

 private:
  int count_ = 0;
};

void wheel(App& app, Offset at, bool down) {
  events::EventPtr e;
  if (down) e = std::make_shared<events::MouseScrollDown>(at.x, at.y, 0);
  else e = std::make_shared<events::MouseScrollUp>(at.x, at.y, 0);
  app.post_driver_event(e);
  app.wait_idle();
}

struct RowsApp {
  explicit RowsApp(int n, std::string css = "") : count(n), app(factory(), std::move(css)) {}
  int count;
  Rows* rows = nullptr;
  TestApp::Factory factory() {
    return [this] {
      auto r = std::make_unique<Rows>(count, WidgetOptions{.id = "rows"});
      rows = r.get();
      return widgets(std::move(r));
    };
  }
  TestApp app;
};

TEST(ScrollView, ScrollPositionIsClamped) {
  RowsApp t(20);
  Pilot pilot(t.app, {20, 5});
  EXPECT_EQ(t.rows->virtual_size(), (Size{8, 20}));
  EXPECT_EQ(t.rows->max_scroll_y(), 15);
  const struct {
    std::optional<int> y;
    int expect;
  } cases[] = {{7, 7}, {100, 15}, {-3, 0}, {std::nullopt, 0}, {15, 15}};
  for (const auto& c : cases) {
    t.rows->scroll_to(std::nullopt, c.y);
    EXPECT_EQ(t.rows->scroll_y(), c.expect);
  }
  EXPECT_TRUE(t.rows->is_vertical_scroll_end());
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(0)), "row 15");
  EXPECT_EQ(rtrim(pilot.row(4)), "row 19");
  t.rows->scroll_home();
  EXPECT_FALSE(t.rows->is_vertical_scroll_end());
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(0)), "row 0");
  t.rows->scroll_end();
  EXPECT_EQ(t.rows->scroll_y(), 15);
  // Less content than the viewport: nothing to scroll, always at the end.
  t.rows->set_count(3);
  EXPECT_EQ(t.rows->scroll_y(), 0);
  EXPECT_TRUE(t.rows->is_vertical_scroll_end());
  EXPECT_FALSE(t.rows->allow_vertical_scroll());
}

TEST(ScrollView, FollowsTheEndOnlyWhenAtTheEnd) {
  RowsApp t(10);
  Pilot pilot(t.app, {20, 5});
  t.rows->scroll_end();
  t.rows->set_count(12);
  EXPECT_EQ(t.rows->scroll_y(), 7);
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(4)), "row 11");
  t.rows->scroll_to(std::nullopt, 2);
  t.rows->set_count(30);
  EXPECT_EQ(t.rows->scroll_y(), 2);
  // Content that shrinks below the position pulls it back.
  t.rows->set_count(4);
  EXPECT_EQ(t.rows->scroll_y(), 0);
}

TEST(ScrollView, EndKeptAcrossResizes) {
  RowsApp t(20);
  Pilot pilot(t.app, {20, 5});
  // Content set before the first layout and scrolled to its end is at the
  // end once the view has a size.
  EXPECT_EQ(t.rows->scroll_y(), 15);
  pilot.resize({20, 3});
  EXPECT_EQ(t.rows->scroll_y(), 17);
  EXPECT_EQ(rtrim(pilot.row(2)), "row 19");
  pilot.resize({20, 8});
  EXPECT_EQ(t.rows->scroll_y(), 12);
  t.rows->scroll_to(std::nullopt, 4);
  pilot.resize({20, 4});
  EXPECT_EQ(t.rows->scroll_y(), 4);  // not at the end: the place is kept
  pilot.resize({20, 30});
  EXPECT_EQ(t.rows->scroll_y(), 0);  // held to the content
}

TEST(ScrollView, MouseWheelScrollsAndPassesOnAtTheEnds) {
  RowsApp t(9);
  Pilot pilot(t.app, {20, 5});
  t.rows->scroll_home();
  pilot.pause();
  wheel(t.app, {1, 1}, true);
  EXPECT_EQ(t.rows->scroll_y(), ScrollableContainer::WHEEL_STEP);
  t.rows->set_count(8);  // max_scroll_y 3: the next notch is cut short
  wheel(t.app, {1, 1}, true);
  EXPECT_EQ(t.rows->scroll_y(), 3);
  EXPECT_TRUE(pilot.messages_of<events::MouseScrollDown>().empty());
  wheel(t.app, {1, 1}, true);  // nothing left: the event goes on to the app
  EXPECT_EQ(pilot.messages_of<events::MouseScrollDown>().size(), 1u);
  wheel(t.app, {1, 1}, false);
  EXPECT_EQ(t.rows->scroll_y(), 1);
  EXPECT_TRUE(pilot.messages_of<events::MouseScrollUp>().empty());
}

TEST(ScrollView, OverflowXHiddenKeepsTheLeftEdge) {
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden" : "auto");
    RowsApp t(3, hidden ? "Rows { overflow-x: hidden; }" : "");
    Pilot pilot(t.app, {10, 5});
    t.rows->set_count(3, 40);
    t.rows->scroll_to(12, std::nullopt);
    EXPECT_EQ(t.rows->scroll_x(), hidden ? 0 : 12);
    EXPECT_EQ(t.rows->allow_horizontal_scroll(), !hidden);
    pilot.pause();
    EXPECT_EQ(pilot.row(0), hidden ? "row 0....." : "..........");
  }
}

// ---- the vertical scrollbar ----------------------------------------------------

const std::string THUMB = "\u2588";

// The last cell of screen row y.
std::string last_cell(const Pilot& pilot, int y) {
  const std::u32string row = base::utf8::decode(pilot.row(y));
  std::string out;
  if (!row.empty()) base::utf8::append(out, row.back());
  return out;
}

struct ScrollApp {
  explicit ScrollApp(int n) : app([this, n] {
    auto v = std::make_unique<VerticalScroll>(WidgetOptions{.id = "v"});
    for (int i = 0; i < n; ++i) v->mount(std::make_unique<Static>("line " + std::to_string(i) + " ab"));
    scroll = v.get();
    return widgets(std::move(v));
  }) {}
  VerticalScroll* scroll = nullptr;
  TestApp app;
};

TEST(Scrollbar, VerticalScrollShowsOneOnlyWhileItsContentOverflows) {
  ScrollApp fits(3);
  Pilot small(fits.app, {12, 5});
  EXPECT_EQ(fits.scroll->vertical_scrollbar_width(), 0);
  EXPECT_EQ(small.row(0), "line 0 ab   ");  // the whole width for the content

  ScrollApp t(20);
  Pilot pilot(t.app, {12, 5});
  ASSERT_EQ(t.scroll->vertical_scrollbar_width(), 1);
  EXPECT_EQ(t.scroll->size().width, 11);
  // 5 of 20 rows shown: a one-row thumb at the top, track below.
  EXPECT_EQ(last_cell(pilot, 0), THUMB);
  for (int y = 1; y < 5; ++y) EXPECT_EQ(last_cell(pilot, y), " ") << y;
  EXPECT_EQ(rtrim(pilot.row(1).substr(0, 11)), "line 1 ab");
  t.scroll->scroll_end();
  pilot.pause();
  EXPECT_EQ(last_cell(pilot, 4), THUMB);

  // The content shrinks to fit: the bar goes and the width comes back.
  for (std::size_t i = 20; i-- > 4;) t.scroll->children()[i]->remove();
  pilot.pause();
  EXPECT_EQ(t.scroll->vertical_scrollbar_width(), 0);
  EXPECT_EQ(t.scroll->size().width, 12);
  EXPECT_EQ(pilot.row(0), "line 0 ab   ");
}

TEST(Scrollbar, ClicksOnTheTrackPageAndTheThumbDrags) {
  ScrollApp t(20);
  Pilot pilot(t.app, {12, 5});
  ASSERT_EQ(t.scroll->max_scroll_y(), 15);
  pilot.click_at({11, 3});  // below the thumb: a page down
  EXPECT_EQ(t.scroll->scroll_y(), 5);
  pilot.click_at({11, 3});
  EXPECT_EQ(t.scroll->scroll_y(), 10);
  pilot.click_at({11, 0});  // above it: a page up
  EXPECT_EQ(t.scroll->scroll_y(), 5);
  EXPECT_TRUE(pilot.app().screen().selections().empty());

  // The thumb (row 1 now) dragged down follows the pointer, even past the
  // widget's bottom, and stops at the end.
  pilot.click_at({11, 4});
  ASSERT_EQ(t.scroll->scroll_y(), 10);
  pilot.pause();
  ASSERT_EQ(last_cell(pilot, 3), THUMB);  // room 4, 10 of 15: row 3
  pilot.mouse_down({11, 3});
  pilot.mouse_move({5, 0}, 1);  // the column does not matter while held
  EXPECT_EQ(t.scroll->scroll_y(), 0);
  pilot.mouse_move({11, 2}, 1);
  EXPECT_EQ(t.scroll->scroll_y(), 8);  // row 2 of 4 rows of room: 7.5 rounded
  pilot.mouse_move({11, 40}, 1);
  EXPECT_EQ(t.scroll->scroll_y(), 15);
  pilot.mouse_up({11, 40});
  EXPECT_TRUE(pilot.app().screen().selections().empty());  // a drag on the bar selects nothing
  // Released: moving no longer scrolls, the wheel still does.
  pilot.mouse_move({11, 0});
  EXPECT_EQ(t.scroll->scroll_y(), 15);
  t.app.post_driver_event(std::make_shared<events::MouseScrollUp>(3, 2, 0));
  t.app.wait_idle();
  EXPECT_EQ(t.scroll->scroll_y(), 15 - ScrollableContainer::WHEEL_STEP);
}

// A view that asks for the bar.
class BarRows : public Rows {
 public:
  explicit BarRows(int n) : Rows(n, WidgetOptions{.id = "rows"}) { set_show_vertical_scrollbar(true); }
};

TEST(Scrollbar, ScrollViewShowsOneOnlyWhenItsSubclassAsks) {
  RowsApp plain(20);
  Pilot p1(plain.app, {10, 5});
  EXPECT_EQ(plain.rows->vertical_scrollbar_width(), 0);
  EXPECT_EQ(plain.rows->size().width, 10);

  BarRows* rows = nullptr;
  TestApp app([&] {
    auto r = std::make_unique<BarRows>(20);
    rows = r.get();
    return widgets(std::move(r));
  });
  Pilot pilot(app, {10, 5});
  EXPECT_EQ(rows->vertical_scrollbar_width(), 1);
  EXPECT_EQ(rows->size().width, 9);  // render_line fills the rest
  rows->scroll_home();
  pilot.pause();
  EXPECT_EQ(pilot.row(0), "row 0    " + THUMB);
  pilot.drag({9, 0}, {9, 4});
  EXPECT_EQ(rows->scroll_y(), 15);
  rows->set_count(3);
  pilot.pause();
  EXPECT_EQ(rows->vertical_scrollbar_width(), 0);
  EXPECT_EQ(pilot.row(0), "row 0     ");
}

}  // namespace
}  // namespace termui
