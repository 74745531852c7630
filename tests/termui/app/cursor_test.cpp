// The terminal cursor follows the caret of the focused input (Input,
// TextArea) and is hidden when no focused widget shows a caret: what the
// app asks for and what the screen writer sends.
#include <gtest/gtest.h>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "termui/widgets/input.hpp"
#include "termui/widgets/text_area.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::KeyBox;
using testing::TestApp;
using testing::widgets;

TEST(TerminalCursor, FollowsTheFocusedInputsCaretAndHidesOtherwise) {
  TestApp app(
      [] {
        auto input = std::make_unique<Input>(InputOptions{.value = "héllo"}, WidgetOptions{.id = "in"});
        input->styles().height = Scalar::cells(1);
        auto area = std::make_unique<TextArea>("one\n日本\nthree", WidgetOptions{.id = "area"});
        area->styles().height = Scalar::cells(3);
        auto other = std::make_unique<KeyBox>(WidgetOptions{.id = "other"});
        other->styles().height = Scalar::cells(1);
        return widgets(std::move(input), std::move(area), std::move(other));
      },
      "#in { margin: 0 0 0 2; }");
  Pilot pilot(app, {20, 6});
  auto& input = app.screen().query_one<Input>("#in");
  auto& area = app.screen().query_one<TextArea>("#area");
  ASSERT_EQ(app.focused(), &input);
  input.set_cursor_position(5);
  pilot.pause();
  const Region box = input.content_region();  // after the margin and the padding
  EXPECT_EQ(box.x, 2 + input.computed().padding.value_or(Spacing{}).left);
  EXPECT_EQ(app.cursor_position(), (Offset{box.x + 5, box.y}));  // at the end
  pilot.press("left");
  pilot.press("left");
  EXPECT_EQ(app.cursor_position(), (Offset{box.x + 3, box.y}));

  area.focus();
  area.set_cursor_location({1, 1});  // after the first wide character
  pilot.pause();
  const Region abox = area.content_region();
  EXPECT_EQ(app.cursor_position(), (Offset{abox.x + 2, abox.y + 1}));

  app.screen().query_one("#other").focus();  // no caret: hidden
  pilot.pause();
  EXPECT_EQ(app.cursor_position(), std::nullopt);
}

TEST(ScreenWriterCursor, ShownAtThePlaceGivenHiddenWithout) {
  ScreenWriter writer({10, 3});
  std::vector<Strip> rows{Strip({Segment("ab", Style{})}, 2)};
  writer.set_cursor(Offset{4, 1});
  std::string out = writer.render(rows);
  EXPECT_TRUE(out.ends_with("\x1b[2;5H\x1b[?25h")) << out;
  writer.set_cursor(Offset{5, 1});  // only the cursor moved
  EXPECT_EQ(writer.render(rows), "\x1b[2;6H");
  writer.set_cursor(std::nullopt);
  EXPECT_EQ(writer.render(rows), "\x1b[?25l");
  EXPECT_EQ(writer.render(rows), "");
}

}  // namespace
}  // namespace termui
