// Stylesheet: parsing, specificity, source order, default CSS under the app's
// CSS, pseudo-classes. Layout: fixed, percent, fr and auto sizes, docking,
// horizontal flow, box model, display none, min/max, content alignment.
#include <gtest/gtest.h>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::Box;
using testing::Tag;
using testing::TestApp;
using testing::widgets;

// A Tag with its own CSS type whose default CSS sets both color and background to #000001, so
// tests can tell default CSS apart from the app's rules.
class Special : public Tag {
 public:
  explicit Special(std::string t, WidgetOptions o = {}) : Tag(std::move(t), std::move(o)) {
    set_css_type("Special", "Special { color: #000001; background: #000001; }");
  }
};

// Every color in these tests differs only in its blue channel, so a stylesheet value #0000XX
// compares equal to c(0xXX).
Color c(int v) { return Color::from_rgb(0, 0, static_cast<std::uint8_t>(v)); }

// One rule with two selectors. Padding "1 2" expands to top and bottom 1, left and right 2. The
// second selector, #x.y:hover, packs its one id into bits 20 and up, and its class and
// pseudo-class together (2) into bits 10 to 19.
TEST(Css, ParsesValuesAndRefusesWhatItCannotRead) {
  Stylesheet sheet;
  sheet.add(R"(
    /* a comment */
    Tag, #x.y:hover {
        width: 50%;
        height: 2fr;
        min-width: 3;
        padding: 1 2;
        margin: 1 2 3 4;
        border: round #ff0000;
        content-align: center middle;
        dock: top;
        display: none;
        text-style: bold italic;
        overflow-x: hidden;
    }
  )");
  ASSERT_EQ(sheet.rules().size(), 1u);
  const Styles& s = sheet.rules()[0].styles;
  EXPECT_EQ(s.width, Scalar::percent(50));
  EXPECT_EQ(s.height, Scalar::fr(2));
  EXPECT_EQ(s.min_width, Scalar::cells(3));
  EXPECT_EQ(s.padding, (Spacing{1, 2, 1, 2}));
  EXPECT_EQ(s.margin, (Spacing{1, 2, 3, 4}));
  EXPECT_EQ(s.border->kind, "round");
  EXPECT_EQ(s.content_align_h, HAlign::center);
  EXPECT_EQ(s.dock, Dock::top);
  EXPECT_EQ(s.display, false);
  EXPECT_TRUE(s.text_style->bold().value_or(false));
  EXPECT_EQ(s.overflow_x, ScrollOverflow::hidden);
  EXPECT_EQ(sheet.rules()[0].selectors[1].specificity(), (1u << 20) | (2u << 10));

  // Each string breaks one rule of the grammar: an unknown value word, an unknown property, a
  // two-digit hex color, three padding values, an attribute selector, an unclosed block, a
  // declaration without a colon, and a color given as a text style.
  const char* bad[] = {"Tag { width: wide; }", "Tag { colour: red; }", "Tag { color: #12; }",
                       "Tag { padding: 1 2 3; }", "Tag[x] { color: red; }", "Tag { color: red; ",
                       "Tag { width }", "Tag { text-style: red; }"};
  for (const char* css : bad) {
    // A fresh sheet per input, so a rule that one string half-adds cannot affect the next check.
    Stylesheet s2;
    EXPECT_THROW(s2.add(css), CssError) << css;
  }
}

// The box holds three Specials and one plain Tag. The app CSS mixes id, class, type and descendant
// rules, so each expectation below isolates one tie-breaker.
TEST(Css, SpecificityThenOrderWithDefaultCssBelowTheAppAndInlineOnTop) {
  TestApp app(
      [] {
        auto box = std::make_unique<Box>(WidgetOptions{.id = "box", .classes = "panel"});
        box->mount(std::make_unique<Special>("a", WidgetOptions{.id = "a", .classes = "hot"}));
        box->mount(std::make_unique<Special>("b", WidgetOptions{.id = "b"}));
        box->mount(std::make_unique<Special>("c", WidgetOptions{.id = "c", .classes = "hot"}));
        box->mount(std::make_unique<Tag>("d", WidgetOptions{.id = "d"}));
        return widgets(std::move(box));
      },
      R"(
        #a { color: #000010; }
        .hot { color: #000020; }
        Tag { color: #000040; }
        Special { color: #000030; }
        .panel Special.hot { background: #000050; }
        Special.hot { background: #000060; }
        #c { color: #000070; }
        #c { color: #000080; }
      )");
  Pilot pilot(app);
  Screen& s = app.screen();
  auto color = [&](const char* sel) { return s.query_one(sel).computed().color; };
  EXPECT_EQ(color("#a"), c(0x10));  // id beats class and type
  // Tag and Special selectors both have one type and the same specificity, and Special comes later
  // in the app CSS. Special's own default CSS color #000001 loses to both because default CSS
  // ranks below the app.
  EXPECT_EQ(color("#b"), c(0x30));  // own type beats base type by order; app beats default CSS
  EXPECT_EQ(color("#c"), c(0x80));  // same specificity: the later rule
  EXPECT_EQ(color("#d"), c(0x40));  // Special's default CSS does not touch a Tag
  // A descendant selector is more specific than the bare compound.
  EXPECT_EQ(s.query_one("#a").computed().background, c(0x50));
  // The default CSS still applies where the app says nothing.
  EXPECT_EQ(s.query_one("#b").computed().background, c(0x01));
  // Inline styles win over every rule.
  s.query_one("#a").styles().color = c(0x99);
  // Inline and class changes are only read back after a pause lets the app recompute styles.
  pilot.pause();
  EXPECT_EQ(color("#a"), c(0x99));
  // Classes change the match at once.
  s.query_one("#b").add_class("hot");
  pilot.pause();
  EXPECT_EQ(color("#b"), c(0x20));
}

// #t itself is never disabled. Disabling #box makes Tag:disabled match the child, and the
// pseudo-class outranks the bare Tag rule.
TEST(Css, DisabledPseudoClassAppliesThroughAncestors) {
  TestApp app(
      [] {
        auto box = std::make_unique<Box>(WidgetOptions{.id = "box"});
        box->mount(std::make_unique<Tag>("x", WidgetOptions{.id = "t"}));
        return widgets(std::move(box));
      },
      "Tag { color: #000001; } Tag:disabled { color: #000002; }");
  Pilot pilot(app);
  Widget& t = app.screen().query_one("#t");
  EXPECT_EQ(t.computed().color, c(1));
  app.screen().query_one("#box").set_disabled(true);
  pilot.pause();
  EXPECT_EQ(t.computed().color, c(2));
}

// One layout case: the CSS added after the box's fixed size, and the regions expected for the
// three children.
struct Sized {
  const char* name;
  const char* css;
  std::vector<Region> expected;  // regions of #w1, #w2, #w3
};

TEST(Layout, SizesOfChildrenInAContainer) {
  // The box is 40 by 10. Traces: for fr, 10 minus #w2's 4 leaves 6, split 2:1 into 4 and 2. For
  // percent, 50% of 10 is 5 and 25% of 40 is 10. In the horizontal flow, auto gives "three" 5
  // columns and 1fr takes 40-10-5=25. For the box model, #w1's auto height is 1 line plus 2
  // padding plus 2 border, so 5. For alignment, the 3 rows are centered in 10 at y 3 and the width
  // of 10 at x 15.
  const Sized cases[] = {
      {"vertical fixed and auto", "#w1 { height: 3; } #w3 { height: auto; }",
       {{0, 0, 40, 3}, {0, 3, 40, 1}, {0, 4, 40, 1}}},
      {"vertical fr share the rest", "Tag { height: 1fr; } #w1 { height: 2fr; } #w2 { height: 4; }",
       {{0, 0, 40, 4}, {0, 4, 40, 4}, {0, 8, 40, 2}}},
      {"percent of the container", "#w1 { height: 50%; width: 25%; } #w2 { height: 20%; }",
       {{0, 0, 10, 5}, {0, 5, 40, 2}, {0, 7, 40, 1}}},
      {"horizontal flow", "#box { layout: horizontal; } #w1 { width: 10; } #w2 { width: 1fr; } #w3 { width: auto; }",
       {{0, 0, 10, 1}, {10, 0, 25, 1}, {35, 0, 5, 1}}},
      {"docking", "#w1 { dock: top; height: 2; } #w2 { dock: left; width: 6; height: 1fr; } #w3 { height: 1fr; }",
       {{0, 0, 40, 2}, {0, 2, 6, 8}, {6, 2, 34, 8}}},
      {"dock bottom and right", "#w1 { dock: bottom; height: 1; } #w2 { dock: right; width: 3; height: 100%; } #w3 { height: 100%; }",
       {{0, 9, 40, 1}, {37, 0, 3, 9}, {0, 0, 37, 9}}},
      {"box model", "#w1 { padding: 1 2; border: solid; margin: 1; height: auto; } #w2 { margin: 0 0 1 0; }",
       {{1, 1, 38, 5}, {0, 7, 40, 1}, {0, 9, 40, 1}}},
      {"display none takes no room", "#w1 { display: none; }", {{0, 0, 0, 0}, {0, 0, 40, 1}, {0, 1, 40, 1}}},
      {"min and max", "Tag { height: 1fr; } #w1 { max-height: 2; } #w2 { min-height: 6; }",
       {{0, 0, 40, 2}, {0, 2, 40, 6}, {0, 8, 40, 2}}},
      {"alignment of the block", "#box { align: center middle; } Tag { width: 10; }",
       {{15, 3, 10, 1}, {15, 4, 10, 1}, {15, 5, 10, 1}}},
  };
  for (const auto& tc : cases) {
    TestApp app(
        [] {
          auto box = std::make_unique<Box>(WidgetOptions{.id = "box"});
          box->mount(std::make_unique<Tag>("one", WidgetOptions{.id = "w1"}));
          box->mount(std::make_unique<Tag>("two", WidgetOptions{.id = "w2"}));
          box->mount(std::make_unique<Tag>("three", WidgetOptions{.id = "w3"}));
          return widgets(std::move(box));
        },
        std::string("#box { height: 10; width: 40; } ") + tc.css);
    // The screen is larger than the box, so the box's own size, not the screen, bounds each case.
    Pilot pilot(app, {50, 12});
    const char* ids[] = {"#w1", "#w2", "#w3"};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(app.screen().query_one(ids[i]).region(), tc.expected[i]) << tc.name << " " << ids[i];
  }
}

// #t is 8 by 5 with a border, leaving a 6 by 3 content box at (1,1). "hi" is centered in that box,
// on its middle row.
TEST(Layout, ContentBoxAlignmentBorderAndClipping) {
  TestApp app(
      [] {
        return widgets(std::make_unique<Tag>("hi", WidgetOptions{.id = "t"}),
                       std::make_unique<Tag>("a long line that is clipped", WidgetOptions{.id = "u"}));
      },
      "#t { width: 8; height: 5; border: solid; content-align: center middle; } #u { width: 6; height: 1; }");
  Pilot pilot(app, {12, 7});
  auto rows = pilot.rows();
  EXPECT_EQ(rows[0], "┌──────┐    ");
  EXPECT_EQ(rows[1], "│      │    ");
  EXPECT_EQ(rows[2], "│  hi  │    ");
  EXPECT_EQ(rows[4], "└──────┘    ");
  EXPECT_EQ(rows[5], "a long      ");  // folded at the width, one row shown
  Widget& t = app.screen().query_one("#t");
  // size() reports the content box, without the border.
  EXPECT_EQ(t.size(), (Size{6, 3}));
  EXPECT_EQ(t.content_region(), (Region{1, 1, 6, 3}));
}

// 50% of a height of 10 gives 5. After the resize to height 4 it gives 2, so the percentage is
// taken again from the new screen.
TEST(Layout, ResizeRelaysOutAndInlineOffsetMovesAWidget) {
  TestApp app([] { return widgets(std::make_unique<Tag>("x", WidgetOptions{.id = "t"})); }, "#t { height: 50%; }");
  Pilot pilot(app, {10, 10});
  Widget& t = app.screen().query_one("#t");
  EXPECT_EQ(t.region(), (Region{0, 0, 10, 5}));
  pilot.resize({20, 4});
  EXPECT_EQ(t.region(), (Region{0, 0, 20, 2}));
  EXPECT_EQ(pilot.rows().size(), 4u);
  // The offset shifts the region without changing its size. Setting it back to 0 0 restores the
  // flowed position.
  t.styles().offset = Offset{2, 1};
  pilot.pause();
  EXPECT_EQ(t.region(), (Region{2, 1, 20, 2}));
  t.styles().offset = Offset{0, 0};
  pilot.pause();
  EXPECT_EQ(t.region(), (Region{0, 0, 20, 2}));
}

// Without the offset #a would sit on row 0 and #b on row 1. Offset 0 1 moves #a onto row 1, and
// its layer paints "TOP" over "bel" of "below", leaving row 0 blank.
TEST(Layout, AWidgetOnALayerIsDrawnOverItsLaterSiblings) {
  TestApp app(
      [] {
        return widgets(std::make_unique<Tag>("TOP", WidgetOptions{.id = "a"}),
                       std::make_unique<Tag>("below", WidgetOptions{.id = "b"}));
      },
      "#a { width: 3; layer: above; offset: 0 1; }");
  Pilot pilot(app, {8, 2});
  EXPECT_EQ(pilot.rows(), (std::vector<std::string>{"        ", "TOPow   "}));
  // Hit-testing returns the widget on the upper layer at a cell where two overlap.
  EXPECT_EQ(app.screen().get_widget_at(0, 1), &app.screen().query_one("#a"));
}

}  // namespace
}  // namespace termui
