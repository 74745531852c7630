// Focus chain, auto-focus and the order in which a key is offered:
// priority bindings, then the focused widget, then its ancestors, then the app.
#include <gtest/gtest.h>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::Box;
using testing::KeyBox;
using testing::TestApp;
using testing::widgets;

// Records actions in the order they ran.
struct Log {
  std::vector<std::string> lines;
  std::function<void()> add(std::string s) {
    return [this, s] { lines.push_back(s); };
  }
};

TEST(Focus, AutoFocusTabOrderAndSkipsDisabledOrHidden) {
  TestApp app([] {
    auto box = std::make_unique<Box>(WidgetOptions{.id = "box"});
    box->mount(std::make_unique<KeyBox>(WidgetOptions{.id = "a"}));
    box->mount(std::make_unique<KeyBox>(WidgetOptions{.id = "off", .disabled = true}));
    box->mount(std::make_unique<KeyBox>(WidgetOptions{.id = "b"}));
    auto hidden = std::make_unique<KeyBox>(WidgetOptions{.id = "hidden"});
    hidden->set_display(false);
    box->mount(std::move(hidden));
    box->mount(std::make_unique<KeyBox>(WidgetOptions{.id = "c"}));
    return widgets(std::move(box));
  });
  Pilot pilot(app);
  auto id = [&] { return app.focused() ? app.focused()->id() : std::string("-"); };
  EXPECT_EQ(id(), "a");  // first focusable widget
  pilot.press("tab");
  EXPECT_EQ(id(), "b");
  pilot.press("tab");
  EXPECT_EQ(id(), "c");
  pilot.press("tab");
  EXPECT_EQ(id(), "a");  // wraps
  pilot.press("shift+tab");
  EXPECT_EQ(id(), "c");
  app.screen().query_one("#off").focus();  // a disabled widget cannot take the focus
  EXPECT_EQ(id(), "c");
  app.screen().query_one("#c").set_disabled(true);  // disabling the focused widget drops the focus
  EXPECT_EQ(id(), "-");
}

TEST(Focus, ClickFocusesAndFocusPseudoClassStyles) {
  TestApp app(
      [] {
        auto a = std::make_unique<KeyBox>(WidgetOptions{.id = "a"});
        a->styles().height = Scalar::cells(2);
        auto b = std::make_unique<KeyBox>(WidgetOptions{.id = "b"});
        b->styles().height = Scalar::cells(2);
        return widgets(std::move(a), std::move(b));
      },
      "KeyBox { background: #000000; } KeyBox:focus { background: #ff0000; }");
  Pilot pilot(app);
  Widget& b = app.screen().query_one("#b");
  EXPECT_EQ(b.region(), (Region{0, 2, 80, 2}));
  EXPECT_FALSE(b.has_focus());
  pilot.click("#b");
  EXPECT_TRUE(b.has_focus());
  EXPECT_EQ(b.rich_style().bgcolor, Color::from_rgb(255, 0, 0));
  EXPECT_EQ(app.screen().query_one("#a").rich_style().bgcolor, Color::from_rgb(0, 0, 0));
}

TEST(Bindings, PriorityThenFocusedThenAncestorsThenApp) {
  Log log;
  KeyBox* leaf = nullptr;
  Box* parent = nullptr;
  TestApp app([&] {
    auto p = std::make_unique<Box>(WidgetOptions{.id = "parent"});
    auto k = std::make_unique<KeyBox>(WidgetOptions{.id = "leaf"});
    leaf = k.get();
    parent = p.get();
    p->mount(std::move(k));
    return widgets(std::move(p));
  });
  app.add_binding({"p", "app_p", "", true, true});
  app.register_action("app_p", log.add("app priority p"));
  app.add_binding({"x", "app_x"});
  app.register_action("app_x", log.add("app x"));
  app.add_binding({"y", "app_y"});
  app.register_action("app_y", log.add("app y"));
  Pilot pilot(app);
  // The parent has a priority binding for "q" and plain bindings for "x" and "p".
  parent->add_binding({"q", "pq", "", true, true});
  parent->register_action("pq", log.add("parent priority q"));
  parent->add_binding({"x,p", "px"});
  parent->register_action("px", log.add("parent x"));
  leaf->add_binding({"z", "lz"});
  leaf->register_action("lz", log.add("leaf z"));
  ASSERT_EQ(app.focused(), leaf);

  pilot.press("p");  // app priority wins over everything
  pilot.press("q");  // parent priority comes before the focused widget's handler
  pilot.press("z");  // focused widget's own binding
  pilot.press("x");  // focused widget does not bind it: its parent does
  pilot.press("y");  // nobody below the app binds it
  pilot.press("tab");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"app priority p", "parent priority q", "leaf z", "parent x", "app y"}));
  // The focused widget's handler saw every key that no priority binding took.
  EXPECT_EQ(leaf->keys, (std::vector<std::string>{"z", "x", "y", "tab"}));
}

TEST(Bindings, AKeyConsumedByTheFocusedWidgetReachesNoBinding) {
  Log log;
  TestApp app([] { return widgets(std::make_unique<KeyBox>(WidgetOptions{.id = "k"}, /*consume=*/true)); });
  app.add_binding({"j", "down"});
  app.register_action("down", log.add("down"));
  Pilot pilot(app);
  pilot.type("jj");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(app.screen().query_one<KeyBox>("#k").keys, (std::vector<std::string>{"j", "j"}));
}

TEST(Bindings, UnknownActionFallsThroughAndQuitExits) {
  TestApp app;
  Pilot pilot(app);
  app.add_binding({"ctrl+q", "quit"});
  app.screen().add_binding({"ctrl+q", "nothing_here"});
  pilot.press("ctrl+q");
  EXPECT_TRUE(app.is_stopping());
}

TEST(Paste, GoesToTheFocusedWidgetThenTheApp) {
  std::vector<std::string> got;
  TestApp app([&] {
    auto k = std::make_unique<KeyBox>(WidgetOptions{.id = "k"});
    k->handle<events::Paste>([&](events::Paste& p) { got.push_back("widget:" + p.text); });
    return widgets(std::move(k));
  });
  Pilot pilot(app);
  pilot.paste("two\nlines");
  EXPECT_EQ(got, (std::vector<std::string>{"widget:two\nlines"}));
  ASSERT_EQ(pilot.messages_of<events::Paste>().size(), 1u);
  EXPECT_EQ(pilot.messages_of<events::Paste>()[0]->text, "two\nlines");
}

}  // namespace
}  // namespace termui
