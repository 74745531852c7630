// Button: Pressed on click, Enter and Space; a disabled button takes no
// focus and sends nothing.
#include "termui/widgets/button.hpp"

#include <gtest/gtest.h>

#include "termui/widgets/containers.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::TestApp;
using wtest::widgets;

std::vector<std::string> pressed_ids(const Pilot& pilot) {
  std::vector<std::string> out;
  for (const auto& m : pilot.messages_of<Button::Pressed>()) out.push_back(m->button ? m->button->id() : "?");
  return out;
}

struct ButtonsApp {
  std::vector<std::string> seen_by_row;  // Pressed as the parent container saw it
  TestApp app{[this] {
    auto row = std::make_unique<Horizontal>(WidgetOptions{.id = "row"}, std::make_unique<Button>("OK", WidgetOptions{.id = "ok"}),
                                            std::make_unique<Button>("Off", WidgetOptions{.id = "off", .disabled = true}),
                                            std::make_unique<Button>("[b]Go\x1b", WidgetOptions{.id = "go"}));
    row->handle<Button::Pressed>([this](Button::Pressed& p) { seen_by_row.push_back(p.button->id()); });
    return widgets(std::move(row));
  }};
};

TEST(Button, KeysAndClicksPostPressed) {
  ButtonsApp t;
  Pilot pilot(t.app, {60, 3});
  ASSERT_NE(t.app.focused(), nullptr);
  EXPECT_EQ(t.app.focused()->id(), "ok");
  pilot.press("enter");
  pilot.press("space");
  pilot.press("x");  // not a press key
  EXPECT_EQ(pressed_ids(pilot), (std::vector<std::string>{"ok", "ok"}));
  pilot.click("#go");
  EXPECT_EQ(pressed_ids(pilot), (std::vector<std::string>{"ok", "ok", "go"}));
  EXPECT_EQ(t.app.focused()->id(), "go");  // a click focuses the button
  // Pressed bubbles through the parent to the app.
  EXPECT_EQ(t.seen_by_row, (std::vector<std::string>{"ok", "ok", "go"}));
  // The label is drawn literally.
  EXPECT_NE(pilot.row(0).find("[b]Go"), std::string::npos);
  EXPECT_TRUE(wtest::frame_is_clean(pilot));
}

TEST(Button, DisabledTakesNoFocusAndSendsNothing) {
  ButtonsApp t;
  Pilot pilot(t.app, {60, 3});
  auto& off = t.app.screen().query_one<Button>("#off");
  pilot.press("tab");
  EXPECT_EQ(t.app.focused()->id(), "go");  // the disabled button is skipped
  pilot.click("#off");
  EXPECT_EQ(t.app.focused()->id(), "go");
  off.focus();
  EXPECT_EQ(t.app.focused()->id(), "go");
  EXPECT_FALSE(off.press());
  EXPECT_TRUE(pressed_ids(pilot).empty());

  off.set_disabled(false);
  pilot.click("#off");
  EXPECT_EQ(pressed_ids(pilot), (std::vector<std::string>{"off"}));
  EXPECT_EQ(t.app.focused()->id(), "off");
  // Disabling the focused button drops the focus; Enter then presses nothing.
  off.set_disabled(true);
  pilot.press("enter");
  EXPECT_EQ(pressed_ids(pilot), (std::vector<std::string>{"off"}));
}

}  // namespace
}  // namespace termui
