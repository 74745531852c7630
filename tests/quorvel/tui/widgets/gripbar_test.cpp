// The splitter handle between the two panels: column deltas while dragged,
// the end of a drag, and its own stylesheet.
#include "quorvel/tui/widgets/gripbar.hpp"

#include <gtest/gtest.h>

#include "termui/widgets/containers.hpp"
#include "termui/widgets/static.hpp"
#include "termui/widgets/widget_test_app.hpp"

namespace quorvel::tui::widgets::gripbar {
namespace {

using termui::Color;
using termui::Offset;
using termui::Pilot;
using termui::wtest::style_of;
using termui::wtest::TestApp;
namespace ev = termui::events;

// left panel (columns 0-39), the bar (column 40), right panel; 3 rows.
class GripBar : public ::testing::Test {
 protected:
  // Builds a Horizontal "panels" holding the left Static, the DragHandle and the right Static; the
  // stylesheet fixes the left panel at 40 columns and the row at 3, so the bar sits at column 40
  // of a 60-column screen.
  GripBar()
      : app(
            [] {
              auto panels = std::make_unique<termui::Horizontal>(termui::WidgetOptions{.id = "panels"});
              panels->mount(std::make_unique<termui::Static>("left", termui::WidgetOptions{.id = "left"}));
              panels->mount(std::make_unique<DragHandle>());
              panels->mount(std::make_unique<termui::Static>("right", termui::WidgetOptions{.id = "right"}));
              return termui::wtest::widgets(std::move(panels));
            },
            "#left { width: 40; } #panels { height: 3; }"),
        pilot(app, {60, 3}) {
    // These handlers count the presses, moves and releases that bubble up past the bar; a count of
    // 0 shows the bar consumed them all.
    auto& panels = app.screen().query_one("#panels");
    panels.handle<ev::MouseDown>([this](ev::MouseDown&) { ++reached_panels; });
    panels.handle<ev::MouseMove>([this](ev::MouseMove&) { ++reached_panels; });
    panels.handle<ev::MouseUp>([this](ev::MouseUp&) { ++reached_panels; });
  }
  DragHandle& bar() { return app.screen().query_one<DragHandle>("DragHandle"); }
  // "+3", "-2" per Dragged, "end" per DragEnd, in order.
  std::vector<std::string> posted() const {
    std::vector<std::string> out;
    for (const auto& m : pilot.messages()) {
      // std::to_string adds only a minus sign, so a "+" is prepended to positive deltas to give
      // "+3" or "-2"; a zero delta would read "0".
      if (auto* d = dynamic_cast<DragHandle::Dragged*>(m.get()))
        out.push_back((d->delta_x > 0 ? "+" : "") + std::to_string(d->delta_x));
      else if (dynamic_cast<DragHandle::DragEnd*>(m.get()))
        out.push_back("end");
    }
    return out;
  }
  TestApp app;
  Pilot pilot;
  int reached_panels = 0;
};

// An unlaid-out handle has height 0 yet still renders one glyph; at height 3 it renders one glyph
// per row joined by newlines.
TEST(DragHandleRender, OneGlyphPerRowAtLeastOne) {
  DragHandle loose;  // never laid out: height 0
  EXPECT_EQ(loose.render().plain(), "│");
  TestApp app([] { return termui::wtest::widgets(std::make_unique<DragHandle>()); }, "DragHandle { height: 3; }");
  Pilot pilot(app, {5, 5});
  EXPECT_EQ(app.screen().query_one<DragHandle>("DragHandle").render().plain(), "│\n│\n│");
}

// The stylesheet text is compared byte for byte, so even a change of indentation or blank lines
// fails this test.
TEST(DragHandleCss, TheDefaultStylesheetText) {
  EXPECT_EQ(DragHandle::DEFAULT_CSS,
            "\n    DragHandle {\n        width: 1;\n        height: 100%;\n        background: #1a1a1a;\n"
            "        color: #333333;\n        content-align: center middle;\n    }\n"
            "    DragHandle:hover {\n        background: #2a2a2a;\n        color: #666666;\n    }\n"
            "    DragHandle.-dragging {\n        background: #3a3a3a;\n        color: #e67e22;\n    }\n    ");
}

TEST_F(GripBar, ShapeAndColoursIdleHoveredAndDragged) {
  EXPECT_EQ(bar().region(), (termui::Region{40, 0, 1, 3}));
  // The glyph "│" takes three bytes in UTF-8, so three bytes are read from byte 40, which is
  // column 40 because the row before it is plain ASCII.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(pilot.row(y).substr(40, 3), "│");
  EXPECT_EQ(style_of(pilot, 1, "│").bgcolor, Color::from_rgb(0x1a, 0x1a, 0x1a));
  EXPECT_EQ(style_of(pilot, 1, "│").color, Color::from_rgb(0x33, 0x33, 0x33));
  pilot.hover({40, 1});
  EXPECT_EQ(style_of(pilot, 1, "│").bgcolor, Color::from_rgb(0x2a, 0x2a, 0x2a));
  EXPECT_EQ(style_of(pilot, 1, "│").color, Color::from_rgb(0x66, 0x66, 0x66));
  pilot.mouse_down({40, 1});
  // Waits so the "-dragging" class added by the press is restyled before the colours are read.
  pilot.wait_for_idle();
  EXPECT_EQ(style_of(pilot, 1, "│").bgcolor, Color::from_rgb(0x3a, 0x3a, 0x3a));
  EXPECT_EQ(style_of(pilot, 1, "│").color, Color::from_rgb(0xe6, 0x7e, 0x22));
  pilot.mouse_up({40, 1});
  pilot.hover({20, 1});
  EXPECT_EQ(style_of(pilot, 1, "│").bgcolor, Color::from_rgb(0x1a, 0x1a, 0x1a));
}

// Deltas are measured from the column last reported, not from the press. In the first case a press
// at 40 and a move to 43 post +3; moving to row 2 at 43 posts nothing; moving to 41 posts -2; the
// release posts "end".
TEST_F(GripBar, DragSequences) {
  struct Step {
    enum Kind { down, move, up } kind;
    int x;
    int y = 1;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<std::string> posted;
    int reached_panels;  // presses, moves and releases not stopped by the bar
  };
  using S = Step;
  const Case cases[] = {
      {"press at 40, moves to 43, 43, 41, release",
       {{S::down, 40}, {S::move, 43}, {S::move, 43, 2}, {S::move, 41, 0}, {S::up, 41}},
       {"+3", "-2", "end"},
       0},
      {"the next press measures from its own column; a release far outside the bar ends the drag",
       {{S::down, 40}, {S::move, 55}, {S::up, 5, 2}},
       {"+15", "end"},
       0},
      {"a second press while dragging measures from its own column, no end for the first",
       {{S::down, 40, 0}, {S::move, 42}, {S::down, 40, 2}, {S::move, 39}, {S::up, 39}},
       {"+2", "-1", "end"},
       0},
      {"purely vertical moves post nothing", {{S::down, 40, 0}, {S::move, 40, 2}, {S::up, 40, 2}}, {"end"}, 0},
      {"moves and a release with no drag go on to the ancestors", {{S::move, 40}, {S::move, 42}, {S::up, 42}}, {},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is shared by all cases, so messages and the counter are reset before each
    // sequence.
    pilot.clear_messages();
    reached_panels = 0;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case S::down:
          // Button 3 is used to show that any button starts a drag, not just the left one.
          pilot.mouse_down({s.x, s.y}, 3);  // any button
          // Every press, including a second one during a drag, marks the bar as dragging and
          // captures the mouse to it.
          EXPECT_TRUE(bar().has_class("-dragging"));
          EXPECT_EQ(app.mouse_captured(), &bar());
          break;
        case S::move: pilot.mouse_move({s.x, s.y}, 3); break;
        case S::up: pilot.mouse_up({s.x, s.y}, 3); break;
      }
    }
    EXPECT_EQ(posted(), c.posted);
    // After each sequence the drag must be fully over: class removed, state cleared and capture
    // released.
    EXPECT_FALSE(bar().has_class("-dragging"));
    EXPECT_FALSE(bar().dragging());
    EXPECT_EQ(app.mouse_captured(), nullptr);
    // Only the last case, with no press on the bar, lets its three events reach the panels.
    EXPECT_EQ(reached_panels, c.reached_panels);
  }
}

}  // namespace
}  // namespace quorvel::tui::widgets::gripbar
