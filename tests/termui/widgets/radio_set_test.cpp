// RadioSet: one pressed button, highlight moves with wrap-around over
// enabled buttons, Enter/Space and clicks press, Changed reports it, and
// buttons can be replaced while the set lives.
#include "termui/widgets/radio_set.hpp"

#include <gtest/gtest.h>

#include "termui/widgets/button.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::TestApp;
using wtest::widgets;

std::vector<std::unique_ptr<RadioButton>> buttons(std::vector<std::pair<std::string, std::string>> items,
                                                   std::string disabled_id = "", std::string pressed_id = "") {
  std::vector<std::unique_ptr<RadioButton>> out;
  for (auto& [id, label] : items)
    out.push_back(std::make_unique<RadioButton>(label, WidgetOptions{.id = id, .disabled = id == disabled_id},
                                                id == pressed_id));
  return out;
}

struct SetApp {
  SetApp(std::string disabled = "", std::string pressed = "") : disabled_id(std::move(disabled)), pressed_id(std::move(pressed)) {}
  std::string disabled_id, pressed_id;
  RadioSet* set = nullptr;
  TestApp app{[this] {
    auto s = std::make_unique<RadioSet>(
        WidgetOptions{.id = "cat"}, buttons({{"a", "Alpha"}, {"b", "Beta"}, {"c", "[Gamma]"}}, disabled_id, pressed_id));
    set = s.get();
    return widgets(std::move(s), std::make_unique<Button>("Next", WidgetOptions{.id = "next"}));
  }};
};

// (set id, pressed id, index) of every RadioSet.Changed that reached the app.
std::vector<std::string> changes(const Pilot& pilot) {
  std::vector<std::string> out;
  for (const auto& m : pilot.messages_of<RadioSet::Changed>())
    out.push_back((m->radio_set ? m->radio_set->id() : "?") + ":" + (m->pressed ? m->pressed->id() : "?") + ":" +
                  std::to_string(m->index));
  return out;
}

std::string highlighted(const RadioSet& s) { return s.highlighted() ? s.highlighted()->id() : "-"; }

TEST(RadioSet, KeysMoveTheHighlightAndPress) {
  SetApp t("b");
  Pilot pilot(t.app, {30, 6});
  ASSERT_TRUE(t.set->has_focus());
  EXPECT_EQ(highlighted(*t.set), "a");  // first button on focus
  EXPECT_EQ(t.set->pressed_button(), nullptr);
  const struct {
    const char* key;
    const char* highlight;
  } moves[] = {{"down", "c"}, {"down", "a"}, {"up", "c"}, {"left", "a"}, {"right", "c"}};
  for (const auto& m : moves) {
    pilot.press(m.key);
    EXPECT_EQ(highlighted(*t.set), m.highlight) << m.key;
  }
  EXPECT_TRUE(changes(pilot).empty());

  pilot.press("enter");
  EXPECT_EQ(t.set->pressed_index(), 2);
  EXPECT_EQ(changes(pilot), (std::vector<std::string>{"cat:c:2"}));
  pilot.press("space");  // already pressed: nothing new
  EXPECT_EQ(changes(pilot).size(), 1u);

  pilot.press("down");
  pilot.press("space");
  EXPECT_EQ(t.set->pressed_button()->id(), "a");
  EXPECT_TRUE(t.set->query_one<RadioButton>("#a").value());
  EXPECT_FALSE(t.set->query_one<RadioButton>("#c").value());
  EXPECT_EQ(changes(pilot), (std::vector<std::string>{"cat:c:2", "cat:a:0"}));
  // The buttons' own change messages stay inside the set.
  EXPECT_TRUE(pilot.messages_of<RadioButton::Changed>().empty());

  // The actions are callable directly (as a screen's priority binding does).
  t.set->action_next_button();
  EXPECT_EQ(highlighted(*t.set), "c");
  t.set->action_previous_button();
  EXPECT_EQ(highlighted(*t.set), "a");

  EXPECT_EQ(rtrim(pilot.row(0)), "● Alpha");
  EXPECT_EQ(rtrim(pilot.row(1)), "○ Beta");
  EXPECT_EQ(rtrim(pilot.row(2)), "○ [Gamma]");
}

TEST(RadioSet, ClicksPressEnabledButtonsOnly) {
  SetApp t("b");
  Pilot pilot(t.app, {30, 6});
  pilot.press("tab");
  ASSERT_EQ(t.app.focused()->id(), "next");
  pilot.click("#b");
  EXPECT_EQ(t.set->pressed_button(), nullptr);
  EXPECT_TRUE(changes(pilot).empty());
  pilot.click("#c");
  EXPECT_EQ(changes(pilot), (std::vector<std::string>{"cat:c:2"}));
  EXPECT_EQ(t.app.focused()->id(), "cat");  // the click focuses the set
  EXPECT_EQ(highlighted(*t.set), "c");
  pilot.click("#c");  // a pressed button stays pressed
  EXPECT_TRUE(t.set->query_one<RadioButton>("#c").value());
  EXPECT_EQ(changes(pilot).size(), 1u);
}

TEST(RadioSet, ButtonPressedAtStartIsTheSetsWithoutAMessage) {
  SetApp t("", "b");
  Pilot pilot(t.app, {30, 6});
  EXPECT_EQ(t.set->pressed_index(), 1);
  EXPECT_EQ(highlighted(*t.set), "b");  // focus highlights the pressed button
  EXPECT_TRUE(changes(pilot).empty());

  // A second button mounted pressed gives way to the first.
  t.set->mount(std::make_unique<RadioButton>("Delta", WidgetOptions{.id = "d"}, true));
  pilot.pause();
  EXPECT_EQ(t.set->pressed_index(), 1);
  EXPECT_FALSE(t.set->query_one<RadioButton>("#d").value());
}

TEST(RadioSet, ButtonsReplacedWhileTheSetLives) {
  RadioSet* detail = nullptr;
  TestApp app([&] {
    auto s = std::make_unique<RadioSet>(WidgetOptions{.id = "detail"});
    detail = s.get();
    return widgets(std::move(s));
  });
  Pilot pilot(app, {30, 6});
  pilot.press("down");  // an empty set ignores its keys
  pilot.press("enter");
  EXPECT_EQ(detail->highlighted(), nullptr);
  for (int round = 0; round < 2; ++round) {
    detail->remove_children();
    for (auto& b : buttons({{"sub-x", "X"}, {"sub-y", "Y"}})) detail->mount(std::move(b));
    pilot.pause();
    EXPECT_EQ(detail->pressed_button(), nullptr);
    pilot.press("down");
    pilot.press("down");
    pilot.press("enter");
    EXPECT_EQ(detail->pressed_button()->id(), "sub-y");
  }
  // The first round's button is gone: its message no longer names it.
  EXPECT_EQ(changes(pilot), (std::vector<std::string>{"detail:?:1", "detail:sub-y:1"}));
}

}  // namespace
}  // namespace termui
