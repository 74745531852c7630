// TextArea: multi-line typing, line breaks and joins, cursor keys across
// line ends, paste, Tab left to the focus chain, and the view following the
// cursor.
#include "termui/widgets/text_area.hpp"

#include <gtest/gtest.h>

#include "termui/widgets/button.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using Loc = TextArea::Location;
using wtest::rtrim;
using wtest::TestApp;
using wtest::widgets;

struct AreaApp {
  // Members initialize in declaration order, so `initial` and `area` are set before `app` is built
  // from `factory()`.
  explicit AreaApp(std::string text = "", std::string css = "") : initial(std::move(text)), app(factory(), std::move(css)) {}
  std::string initial;
  TextArea* area = nullptr;
  // The lambda captures `this`, so an AreaApp must stay where it was built; a copy or move would
  // leave the factory reading `initial` and writing `area` through the old object.
  TestApp::Factory factory() {
    return [this] {
      auto a = std::make_unique<TextArea>(initial, WidgetOptions{.id = "desc"});
      area = a.get();
      // The button after the area gives Tab a next focus target, with id "submit".
      return widgets(std::move(a), std::make_unique<Button>("Submit", WidgetOptions{.id = "submit"}));
    };
  }
  TestApp app;
};

TEST(TextArea, TypingBreaksAndJoinsLines) {
  AreaApp t;
  Pilot pilot(t.app, {30, 10});
  ASSERT_TRUE(t.area->has_focus());
  pilot.type("ab");
  pilot.press("enter");
  pilot.type("c d");
  EXPECT_EQ(t.area->text(), "ab\nc d");
  EXPECT_EQ(t.area->cursor_location(), (Loc{1, 3}));
  EXPECT_EQ(rtrim(pilot.row(0)), "ab");
  EXPECT_EQ(rtrim(pilot.row(1)), "c d");
  pilot.press("home");
  pilot.press("backspace");  // joins with the line above
  EXPECT_EQ(t.area->text(), "abc d");
  EXPECT_EQ(t.area->cursor_location(), (Loc{0, 2}));
  pilot.press("enter");
  pilot.press("up");
  pilot.press("end");
  // Enter split "abc d" at column 2 into "ab" and "c d"; up and end put the cursor after "ab", so
  // delete joins the same text back.
  pilot.press("delete");  // joins the next line
  EXPECT_EQ(t.area->text(), "abc d");
  pilot.press("backspace");
  EXPECT_EQ(t.area->text(), "ac d");
}

TEST(TextArea, CursorKeysCrossLineEnds) {
  const struct {
    std::vector<std::string> keys;
    Loc at;
  } cases[] = {
      {{"right", "right", "right", "right", "right", "right"}, {1, 0}},
      {{"down", "left"}, {0, 5}},
      {{"end", "down", "down"}, {2, 2}},  // column held to the shorter line, then the end
      {{"down", "down", "end", "right"}, {2, 2}},
      {{"up"}, {0, 0}},
      {{"down", "right", "right", "home"}, {1, 0}},
      {{"pagedown"}, {2, 0}},
      {{"pagedown", "pageup"}, {0, 0}},
  };
  // In "hello\nworld\nxy", five rights pass "hello" and the sixth wraps to {1, 0}; left at {1, 0}
  // wraps back to {0, 5}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.back());
    AreaApp t("hello\nworld\nxy");
    Pilot pilot(t.app, {30, 10});
    for (const auto& k : c.keys) pilot.press(k);
    EXPECT_EQ(t.area->cursor_location(), c.at);
    EXPECT_EQ(t.area->text(), "hello\nworld\nxy");
  }
}

TEST(TextArea, PasteAndOutsideText) {
  AreaApp t("[b]\x1b[2Jok");
  Pilot pilot(t.app, {30, 10});
  EXPECT_EQ(t.area->text(), "[b][2Jok");  // control characters left out
  EXPECT_EQ(t.area->cursor_location(), (Loc{0, 0}));
  // Inserted at {0, 0}: CRLF and a lone CR each become one line break and BEL is dropped, so the
  // cursor ends at {2, 1}, just after "z".
  pilot.paste("x\r\ny\rz\x07");
  EXPECT_EQ(t.area->text(), "x\ny\nz[b][2Jok");
  EXPECT_EQ(t.area->cursor_location(), (Loc{2, 1}));
  EXPECT_EQ(rtrim(pilot.row(2)), "z[b][2Jok");
  EXPECT_TRUE(wtest::frame_is_clean(pilot));
  // set_text keeps leading and trailing spaces and the final newline as given.
  t.area->set_text("  \n a \n");
  EXPECT_EQ(t.area->text(), "  \n a \n");
}

TEST(TextArea, TabMovesTheFocusAndUpDownBelongToTheArea) {
  AreaApp t("one\ntwo");
  Pilot pilot(t.app, {30, 10});
  pilot.press("down");
  EXPECT_EQ(t.area->cursor_location(), (Loc{1, 0}));
  pilot.press("tab");
  EXPECT_EQ(t.app.focused()->id(), "submit");
  EXPECT_EQ(t.area->text(), "one\ntwo");
  // Focus is now on the button, so typed keys go there.
  pilot.type("q");  // typing elsewhere leaves the area alone
  EXPECT_EQ(t.area->text(), "one\ntwo");
}

TEST(TextArea, ViewFollowsTheCursor) {
  AreaApp t("", "TextArea { height: 3; }");
  Pilot pilot(t.app, {12, 6});
  for (int i = 0; i < 6; ++i) {
    if (i) pilot.press("enter");
    pilot.type(std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(t.area->scroll_y(), 3);
  EXPECT_EQ(rtrim(pilot.row(0)), "d");
  EXPECT_EQ(rtrim(pilot.row(2)), "f");
  for (int i = 0; i < 5; ++i) pilot.press("up");
  EXPECT_EQ(t.area->scroll_y(), 0);
  EXPECT_EQ(rtrim(pilot.row(0)), "a");
  pilot.press("end");
  pilot.type("0123456789ABCDEF");  // wider than the 12-cell view
  EXPECT_EQ(t.area->scroll_x(), 17 - 11);
  EXPECT_EQ(rtrim(pilot.row(0)), "56789ABCDEF");  // and the cursor cell
  pilot.press("home");
  EXPECT_EQ(t.area->scroll_x(), 0);
  // A click places the cursor.
  pilot.click("#desc", {3, 0});
  EXPECT_EQ(t.area->cursor_location(), (Loc{0, 3}));
}

}  // namespace
}  // namespace termui
