// Containers: Vertical stacks, Horizontal lines up, VerticalScroll scrolls
// over its children and hands the wheel on to an outer scroller at its ends.
#include "termui/widgets/containers.hpp"

#include <gtest/gtest.h>

#include "termui/event/events.hpp"
#include "termui/widgets/static.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::TestApp;
using wtest::widgets;

TEST(Containers, VerticalStacksAndHorizontalLinesUp) {
  TestApp app([] {
    std::vector<std::unique_ptr<Widget>> tools;
    for (const char* id : {"t1", "t2", "t3"})
      tools.push_back(std::make_unique<Label>(std::string("<") + id + ">", WidgetOptions{.id = id}));
    return widgets(std::make_unique<Vertical>(
        WidgetOptions{.id = "box"}, std::make_unique<Label>("Title", WidgetOptions{.id = "title"}),
        std::make_unique<Horizontal>(WidgetOptions{.id = "tools"}, std::move(tools)),
        std::make_unique<Label>("End", WidgetOptions{.id = "end"})));
  });
  Pilot pilot(app, {30, 6});
  auto& s = app.screen();
  EXPECT_EQ(s.query_one("#box").region(), (Region{0, 0, 30, 6}));
  EXPECT_EQ(s.query_one("#title").region(), (Region{0, 0, 5, 1}));
  EXPECT_EQ(s.query_one("#tools").region(), (Region{0, 1, 30, 1}));
  EXPECT_EQ(s.query_one("#t2").region(), (Region{4, 1, 4, 1}));
  EXPECT_EQ(s.query_one("#end").region(), (Region{0, 2, 3, 1}));
  EXPECT_EQ(rtrim(pilot.row(1)), "<t1><t2><t3>");
  // Children mounted later join at the end.
  s.query_one("#tools").mount(std::make_unique<Label>("+", WidgetOptions{.id = "t4"}));
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(1)), "<t1><t2><t3>+");
}

TEST(Containers, VerticalScrollScrollsOverItsChildren) {
  VerticalScroll* outer = nullptr;
  VerticalScroll* inner = nullptr;
  TestApp app(
      [&] {
        auto in = std::make_unique<VerticalScroll>(WidgetOptions{.id = "inner"});
        for (int i = 0; i < 6; ++i) in->mount(std::make_unique<Static>("in " + std::to_string(i)));
        inner = in.get();
        auto out = std::make_unique<VerticalScroll>(WidgetOptions{.id = "outer"});
        out->mount(std::move(in));
        for (int i = 0; i < 6; ++i) out->mount(std::make_unique<Static>("out " + std::to_string(i)));
        outer = out.get();
        return widgets(std::move(out));
      },
      "#inner { height: 3; }");
  Pilot pilot(app, {20, 4});
  EXPECT_EQ(inner->virtual_size().height, 6);
  EXPECT_EQ(outer->virtual_size().height, 9);
  auto wheel_down = [&](Offset at) {
    app.post_driver_event(std::make_shared<events::MouseScrollDown>(at.x, at.y, 0));
    app.wait_idle();
  };
  wheel_down({0, 0});  // over the inner scroller: it moves
  EXPECT_EQ(inner->scroll_y(), 2);
  EXPECT_EQ(outer->scroll_y(), 0);
  // Both overflow: the outer bar is column 19, the inner one column 18.
  EXPECT_EQ(rtrim(pilot.row(0).substr(0, 18)), "in 2");
  wheel_down({0, 0});
  EXPECT_EQ(inner->scroll_y(), 3);  // clamped
  wheel_down({0, 0});               // inner at its end: the outer one moves
  EXPECT_EQ(inner->scroll_y(), 3);
  EXPECT_EQ(outer->scroll_y(), 2);
  outer->scroll_to(std::nullopt, 100);
  EXPECT_EQ(outer->scroll_y(), 5);
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(3).substr(0, 19)), "out 5");
}

}  // namespace
}  // namespace termui
