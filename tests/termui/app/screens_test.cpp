// Screen stack: modal screens with a typed result handed to the pusher once,
// focus kept per screen, modal drawn over the dimmed screen below.
#include <gtest/gtest.h>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::KeyBox;
using testing::Tag;
using testing::TestApp;
using testing::widgets;

class AskName : public ModalScreen<std::optional<std::string>> {
 public:
  AskName() {
    add_binding({"escape", "cancel", "Cancel"});
    register_action("cancel", [this] { dismiss(std::nullopt); });
    add_binding({"enter", "ok", "OK"});
    register_action("ok", [this] { dismiss(std::string("api")); });
  }
  std::vector<std::unique_ptr<Widget>> compose() override {
    auto box = std::make_unique<KeyBox>(WidgetOptions{.id = "dialog-field"});
    box->styles().height = Scalar::cells(1);
    return widgets(std::make_unique<Tag>("Name?", WidgetOptions{.id = "dialog-title"}), std::move(box));
  }
};

TEST(Screens, ModalResultGoesToThePusherOnceAndFocusComesBack) {
  TestApp app([] { return widgets(std::make_unique<KeyBox>(WidgetOptions{.id = "main"})); });
  Pilot pilot(app);
  Widget* main = app.focused();
  ASSERT_NE(main, nullptr);
  std::vector<std::optional<std::string>> results;

  auto dialog = std::make_unique<AskName>();
  AskName* raw = dialog.get();
  app.push_screen<std::optional<std::string>>(std::move(dialog), [&](std::optional<std::string> r) {
    results.push_back(std::move(r));
  });
  pilot.pause();
  EXPECT_EQ(app.screen_stack().size(), 2u);
  EXPECT_EQ(app.focused()->id(), "dialog-field");  // auto-focus on the new screen
  pilot.press("enter");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::optional<std::string>("api"));
  EXPECT_EQ(app.screen_stack().size(), 1u);
  EXPECT_EQ(app.focused(), main);
  (void)raw;  // destroyed with the screen; never used after the dismissal

  // Escape gives none; a second dismissal in the same handler counts for nothing.
  auto second = std::make_unique<AskName>();
  second->register_action("cancel", [s = second.get()] {
    EXPECT_TRUE(s->dismiss(std::nullopt));
    EXPECT_FALSE(s->dismiss(std::string("late")));
  });
  app.push_screen<std::optional<std::string>>(std::move(second), [&](auto r) { results.push_back(r); });
  pilot.pause();
  pilot.press("escape");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], std::nullopt);
  EXPECT_THROW(app.pop_screen(), std::logic_error);  // the base screen stays
}

class Confirm : public ModalScreen<bool> {
 public:
  std::vector<std::unique_ptr<Widget>> compose() override {
    auto t = std::make_unique<Tag>("Stop?", WidgetOptions{.id = "q"});
    t->styles().width = Scalar::cells(5);
    return widgets(std::move(t));
  }
};

TEST(Screens, ModalIsDrawnOverTheDimmedScreenBelowAndTakesTheMouse) {
  TestApp app([] { return widgets(std::make_unique<Tag>("base text here", WidgetOptions{.id = "base"})); },
              "Confirm { align: center middle; }");
  Pilot pilot(app, {20, 5});
  EXPECT_EQ(pilot.row(0), "base text here      ");
  std::optional<bool> result;
  app.push_screen<bool>(std::make_unique<Confirm>(), [&](bool b) { result = b; });
  pilot.pause();
  EXPECT_EQ(pilot.row(0), "base text here      ");  // still visible under the modal
  EXPECT_EQ(pilot.row(2), "       Stop?        ");
  bool dim = false;
  for (const auto& seg : pilot.strips()[0].segments())
    if (seg.text.find("base") != std::string::npos) dim = seg.style.dim().value_or(false);
  EXPECT_TRUE(dim);
  // The cells of the screen below belong to the modal now.
  EXPECT_EQ(app.screen().get_widget_at(0, 0), &app.screen());
  EXPECT_FALSE(result.has_value());
}

TEST(Screens, ModalShowsTheDimmedScreenBelowWhateverBackgroundScreenHas) {
  const Color screen_bg = Color::from_rgb(0x10, 0x20, 0x30);
  auto base_row_after_modal = [](const std::string& css) {
    TestApp app([] { return widgets(std::make_unique<Tag>("base text here", WidgetOptions{.id = "base"})); }, css);
    Pilot pilot(app, {20, 5});
    app.push_screen<bool>(std::make_unique<Confirm>(), [](bool) {});
    pilot.pause();
    return std::make_pair(pilot.row(0), pilot.strips()[0]);
  };
  // A background for every Screen does not cover what is below the modal.
  auto [text, strip] = base_row_after_modal("Screen { background: #102030; } Confirm { align: center middle; }");
  EXPECT_EQ(text, "base text here      ");
  ASSERT_FALSE(strip.segments().empty());
  EXPECT_TRUE(strip.segments()[0].style.dim().value_or(false));
  EXPECT_EQ(strip.segments()[0].style.bgcolor, screen_bg);
  // One given to the modal itself does.
  auto [covered, unused] = base_row_after_modal("Screen { background: #102030; } Confirm { background: #000080; align: center middle; }");
  EXPECT_EQ(covered, "                    ");
}

TEST(Screens, FocusStyleOnlyOnTheWidgetThatHasTheKeyboard) {
  TestApp app([] { return widgets(std::make_unique<KeyBox>(WidgetOptions{.id = "main"})); },
              "KeyBox:focus { background: #ff0000; }");
  Pilot pilot(app);
  const Color red = Color::from_rgb(0xff, 0, 0);
  Widget& main = app.screen().query_one("#main");
  EXPECT_EQ(main.computed().background, red);
  app.push_screen<std::optional<std::string>>(std::make_unique<AskName>(), [](auto) {});
  pilot.pause();
  EXPECT_FALSE(main.has_focus());  // keeps its place in its screen, not the keyboard
  EXPECT_NE(main.computed().background, red);
  EXPECT_EQ(app.screen().query_one("#dialog-field").computed().background, red);
  pilot.press("escape");
  EXPECT_TRUE(main.has_focus());
  EXPECT_EQ(main.computed().background, red);
}

}  // namespace
}  // namespace termui
