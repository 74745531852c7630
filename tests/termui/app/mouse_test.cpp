// Mouse routing: capture (and its release on unmount), hover, click chains,
// bubbling of mouse events, stop.
#include <gtest/gtest.h>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::TestApp;
using testing::widgets;

// A one-row strip that records what reaches it.
class Pad : public Widget {
 public:
  // Each pad is two cells high, so in layout_two p1 covers rows 0-1 and p2 rows 2-3. Handlers log
  // the event's screen_y, so a test can see which pad got an event even when the pointer is off
  // that pad's rows; with capture set, a press grabs the mouse and the release lets it go.
  explicit Pad(WidgetOptions o, bool capture = false) : Widget(std::move(o)) {
    styles().height = Scalar::cells(2);
    handle<events::MouseDown>([this, capture](events::MouseDown& e) {
      log.push_back("down@" + std::to_string(e.screen_y));
      if (capture) capture_mouse();
    });
    handle<events::MouseMove>([this](events::MouseMove& e) { log.push_back("move@" + std::to_string(e.screen_y)); });
    handle<events::MouseUp>([this, capture](events::MouseUp& e) {
      log.push_back("up@" + std::to_string(e.screen_y));
      if (capture) release_mouse();
    });
    // Keeps each click's chain count, so a triple click on one cell shows up as 1, 2, 3.
    handle<events::Click>([this](events::Click& e) { chains.push_back(e.chain); });
  }
  std::vector<std::string> log;
  std::vector<int> chains;
};

// Parent of the pads: it counts the moves and clicks that bubble up from them, and with
// stop_clicks set it stops a click before it reaches the app.
class Holder : public Widget {
 public:
  explicit Holder(WidgetOptions o) : Widget(std::move(o)) {
    handle<events::MouseMove>([this](events::MouseMove&) { ++moves; });
    handle<events::Click>([this](events::Click& c) {
      ++clicks;
      if (stop_clicks) c.stop();
    });
  }
  int moves = 0;
  int clicks = 0;
  bool stop_clicks = false;
};

// Only p1 can capture, and only when capture_first is true.
std::unique_ptr<Widget> layout_two(bool capture_first) {
  auto h = std::make_unique<Holder>(WidgetOptions{.id = "holder"});
  h->mount(std::make_unique<Pad>(WidgetOptions{.id = "p1"}, capture_first));  // rows 0-1
  h->mount(std::make_unique<Pad>(WidgetOptions{.id = "p2"}));                 // rows 2-3
  return h;
}

TEST(Mouse, CaptureSendsEveryEventToTheCapturingWidget) {
  TestApp app([] { return widgets(layout_two(true)); });
  Pilot pilot(app, {20, 6});
  auto& p1 = app.screen().query_one<Pad>("#p1");
  auto& p2 = app.screen().query_one<Pad>("#p2");
  // The press on row 0 gives p1 the capture, so the moves to rows 3 and 5 and the release on row 3
  // all go to p1, never to p2.
  pilot.mouse_down({1, 0});
  pilot.mouse_move({1, 3}, 1);
  pilot.mouse_move({1, 5}, 1);  // off both pads
  pilot.mouse_up({1, 3});
  EXPECT_EQ(p1.log, (std::vector<std::string>{"down@0", "move@3", "move@5", "up@3"}));
  EXPECT_TRUE(p2.log.empty());
  // Pad's MouseUp handler released the capture, so nothing holds it now.
  EXPECT_EQ(app.mouse_captured(), nullptr);
  // The release went to the captured row: it still gets the click.
  EXPECT_EQ(p1.chains, (std::vector<int>{1}));
  // Without capture, motion goes to the widget under the pointer.
  pilot.mouse_move({1, 2});
  EXPECT_EQ(p2.log, (std::vector<std::string>{"move@2"}));
}

TEST(Mouse, CaptureIsReleasedWhenTheWidgetIsUnmounted) {
  TestApp app([] { return widgets(layout_two(true)); });
  Pilot pilot(app, {20, 6});
  pilot.mouse_down({1, 0});
  ASSERT_NE(app.mouse_captured(), nullptr);
  // Removing the capturing widget must clear the capture, or later events would go to a widget
  // that is gone.
  app.screen().query_one("#p1").remove();
  EXPECT_EQ(app.mouse_captured(), nullptr);
  pilot.mouse_move({1, 0});  // p2 moved up into rows 0-1
  EXPECT_EQ(app.screen().query_one<Pad>("#p2").log, (std::vector<std::string>{"move@0"}));
}

TEST(Mouse, MouseEventsBubbleUnlessStopped) {
  TestApp app([] { return widgets(layout_two(false)); });
  Pilot pilot(app, {20, 6});
  auto& holder = app.screen().query_one<Holder>("#holder");
  // The move on row 0 hits p1 and bubbles to the holder; the click on row 2 hits p2, then the
  // holder, then the app.
  pilot.mouse_move({0, 0});
  pilot.click_at({0, 2});
  EXPECT_EQ(holder.moves, 1);
  EXPECT_EQ(holder.clicks, 1);
  EXPECT_EQ(pilot.messages_of<events::Click>().size(), 1u);  // and on to the app
  holder.stop_clicks = true;
  // The holder stops this click, so the app's count stays at 1.
  pilot.click_at({0, 2});
  EXPECT_EQ(pilot.messages_of<events::Click>().size(), 1u);
}

TEST(Mouse, ClickChainsCountClicksOnOneCellWithinHalfASecond) {
  TestApp app([] { return widgets(layout_two(false)); });
  double clock = 100.0;
  // Time comes from the local clock, so the test sets the gaps between clicks exactly.
  app.set_clock([&] { return clock; });
  Pilot pilot(app, {20, 6});
  auto& p1 = app.screen().query_one<Pad>("#p1");
  pilot.click_at({3, 0}, 3);
  EXPECT_EQ(p1.chains, (std::vector<int>{1, 2, 3}));
  p1.chains.clear();
  clock += 0.5;  // exactly at the limit still chains
  pilot.click_at({3, 0});
  clock += 0.51;  // past it starts over
  pilot.click_at({3, 0});
  pilot.click_at({4, 0});  // another cell starts over
  pilot.click_at({4, 0});
  // Tracing it: at +0.5 the chain goes on from 3 to 4, at +0.51 it starts again at 1, and the move
  // to column 4 starts again at 1, then 2.
  EXPECT_EQ(p1.chains, (std::vector<int>{4, 1, 1, 2}));
  // A press on one widget released on another is no click.
  p1.chains.clear();
  // The press is on p1 (row 0) and the release on p2 (row 2), so neither pad gets a click.
  pilot.mouse_down({0, 0});
  pilot.mouse_up({0, 2});
  EXPECT_TRUE(p1.chains.empty());
  EXPECT_TRUE(app.screen().query_one<Pad>("#p2").chains.empty());
}

TEST(Mouse, HoverFollowsThePointerAndStyles) {
  TestApp app([] { return widgets(layout_two(false)); }, "Pad { color: #101010; } Pad:hover { color: #f0f0f0; }");
  Pilot pilot(app, {20, 6});
  auto& p1 = app.screen().query_one<Pad>("#p1");
  auto& p2 = app.screen().query_one<Pad>("#p2");
  pilot.hover({0, 0});
  EXPECT_TRUE(p1.is_hovered());
  EXPECT_TRUE(app.screen().query_one("#holder").is_hovered());  // ancestors are hovered too
  EXPECT_EQ(p1.rich_style().color, Color::from_rgb(0xf0, 0xf0, 0xf0));
  pilot.hover({0, 3});
  EXPECT_FALSE(p1.is_hovered());
  EXPECT_TRUE(p2.is_hovered());
  EXPECT_EQ(p1.rich_style().color, Color::from_rgb(0x10, 0x10, 0x10));
  // Row 5 is below both pads, so neither pad is hovered.
  pilot.hover({0, 5});  // empty screen area
  EXPECT_FALSE(p2.is_hovered());
}

TEST(Mouse, HoverRestylesDrawnTextOfTheWidgetAndItsChildren) {
  TestApp app(
      [] {
        auto box = std::make_unique<Holder>(WidgetOptions{.id = "holder"});
        box->mount(std::make_unique<testing::Tag>("hello", WidgetOptions{.id = "t"}));
        return widgets(std::move(box));
      },
      "#holder { height: 1; color: #101010; } #holder:hover { color: #f0f0f0; }");
  Pilot pilot(app, {10, 3});
  // Reads the foreground of the first segment on screen row 0, which is the Tag's text inside the
  // one-row holder.
  auto fg = [&] { return pilot.strips()[0].segments()[0].style.color; };
  EXPECT_EQ(fg(), Color::from_rgb(0x10, 0x10, 0x10));
  pilot.hover({1, 0});
  EXPECT_EQ(fg(), Color::from_rgb(0xf0, 0xf0, 0xf0));  // the child inherits the new colour
  pilot.hover({1, 2});
  EXPECT_EQ(fg(), Color::from_rgb(0x10, 0x10, 0x10));
}

}  // namespace
}  // namespace termui
