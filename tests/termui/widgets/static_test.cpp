// Static and Label: literal text by default, markup only when asked, and
// outside text that can neither style the widget nor reach the terminal as
// control bytes.
#include "termui/widgets/static.hpp"

#include <gtest/gtest.h>

#include "termui/widgets/containers.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::TestApp;
using wtest::widgets;

struct HostileCase {
  const char* what;
  std::string text;
  std::string shown;
};

TEST(Static, OutsideTextIsDrawnLiterally) {
  const std::vector<HostileCase> cases = {
      {"style tag", "[bold]x[/bold]", "[bold]x[/bold]"},
      {"closing tag that closes nothing", "name [/x] end", "name [/x] end"},
      {"escaped bracket", "C:\\[dir]\\", "C:\\[dir]\\"},
      {"CSI escape", "\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"OSC title", "a\x1b]0;pwned\x07z", "a]0;pwnedz"},
      {"C0 and DEL", "a\x01\x08\x7f\rb", "ab"},
      {"C1 CSI", "a\xc2\x9b" "2Jb", "a2Jb"},
      {"bidi override", "x\u202ey\u2066z", "xyz"},
      {"invalid UTF-8", "v\xff" "1", "v\uFFFD1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Static* shown = nullptr;
    Label* label = nullptr;
    TestApp app([&] {
      auto s = std::make_unique<Static>(c.text, WidgetOptions{.id = "s"});
      auto l = std::make_unique<Label>("", WidgetOptions{.id = "l"});
      shown = s.get();
      label = l.get();
      return widgets(std::move(s), std::move(l));
    });
    Pilot pilot(app, {40, 4});
    ASSERT_NO_THROW(label->update(c.text));
    pilot.pause();
    EXPECT_EQ(rtrim(pilot.row(0)), c.shown);
    EXPECT_EQ(rtrim(pilot.row(1)), c.shown);
    EXPECT_EQ(shown->text().plain(), c.shown);
    EXPECT_FALSE(shown->markup());
    EXPECT_TRUE(wtest::frame_is_clean(pilot));
    // Literal text carries no style of its own.
    EXPECT_TRUE(shown->text().spans().empty());
  }
}

TEST(Static, MarkupOnlyWhenAskedAndErrorsLeaveTheContent) {
  Static* banner = nullptr;
  TestApp app([&] {
    auto s = std::make_unique<Static>("[bold]Hi[/bold] there", WidgetOptions{.id = "banner"}, true);
    banner = s.get();
    return widgets(std::move(s));
  });
  Pilot pilot(app, {30, 3});
  EXPECT_EQ(rtrim(pilot.row(0)), "Hi there");
  EXPECT_EQ(wtest::style_of(pilot, 0, "Hi").bold(), true);

  // A name escaped into markup shows literally.
  banner->update("[#909090]" + escape("[/x] evil\\") + "[/#909090]");
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(0)), "[/x] evil\\");

  // With markup on, a bad tag is the caller's error, raised at update.
  EXPECT_THROW(banner->update("[/nope]"), MarkupError);
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(0)), "[/x] evil\\");
}

TEST(Static, UpdateResizesAndLabelFitsItsText) {
  Static* s = nullptr;
  Label* l = nullptr;
  TestApp app([&] {
    auto st = std::make_unique<Static>("one", WidgetOptions{.id = "s"});
    auto lb = std::make_unique<Label>("abc", WidgetOptions{.id = "l"});
    s = st.get();
    l = lb.get();
    return widgets(std::move(st), std::move(lb));
  });
  Pilot pilot(app, {20, 6});
  EXPECT_EQ(s->region(), (Region{0, 0, 20, 1}));
  EXPECT_EQ(l->region(), (Region{0, 1, 3, 1}));
  s->update("one\ntwo\tend");
  l->update("abcdef");
  pilot.pause();
  EXPECT_EQ(s->region().height, 2);
  EXPECT_EQ(rtrim(pilot.row(1)), "two     end");
  EXPECT_EQ(l->region(), (Region{0, 2, 6, 1}));
  EXPECT_EQ(rtrim(pilot.row(2)), "abcdef");
  // Styled text is taken as it is, minus control characters.
  Text styled("ok\x1b", Style::parse("bold"));
  s->update(styled);
  pilot.pause();
  EXPECT_EQ(rtrim(pilot.row(0)), "ok");
  EXPECT_EQ(wtest::style_of(pilot, 0, "ok").bold(), true);
}

// A Label longer than the space across its container is as wide as that
// space and folds onto more rows: none of its text is cut at the edge.
TEST(Static, ALabelWiderThanItsContainerWraps) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  } cases[] = {
      {"short", {"short"}},
      {"twelve chars", {"twelve chars"}},
      {"one two three four", {"one two three", "four"}},
      {"Tab completes \u00b7 Left/Right pick \u00b7 Shift+Tab back",
       {"Tab completes \u00b7", "Left/Right pick", "\u00b7 Shift+Tab back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Label* label = nullptr;
    TestApp app(
        [&] {
          auto l = std::make_unique<Label>(c.text, WidgetOptions{.id = "l"});
          label = l.get();
          return widgets(std::make_unique<Vertical>(WidgetOptions{.id = "box"}, std::move(l)),
                         std::make_unique<Static>("after", WidgetOptions{.id = "after"}));
        },
        "#box { width: 16; height: auto; }");
    Pilot pilot(app, {30, 8});
    const int rows = static_cast<int>(c.rows.size());
    EXPECT_LE(label->region().width, 16);
    EXPECT_EQ(label->region().height, rows);
    for (int r = 0; r < rows; ++r) EXPECT_EQ(rtrim(pilot.row(r)), c.rows[static_cast<std::size_t>(r)]) << r;
    EXPECT_EQ(rtrim(pilot.row(rows)), "after");  // the box grew with its label
  }
}

// A banner's text changes only through update(): layout, which asks for its
// height at every pass, must not fold it again each time.
TEST(Static, LayoutFoldsTheTextOncePerWidth) {
  class Counted : public Static {
   public:
    using Static::Static;
    Text render() override {
      ++renders;
      return Static::render();
    }
    int renders = 0;
  };
  Counted* banner = nullptr;
  Label* other = nullptr;
  TestApp app([&] {
    auto s = std::make_unique<Counted>("[bold]Agent[/bold] dashboard for everyone", WidgetOptions{.id = "b"}, true);
    auto l = std::make_unique<Label>("x", WidgetOptions{.id = "l"});
    banner = s.get();
    other = l.get();
    return widgets(std::move(s), std::move(l));
  });
  Pilot pilot(app, {20, 8});
  EXPECT_EQ(banner->region().height, 2);
  const int before = banner->renders;
  for (int i = 0; i < 6; ++i) {  // layouts that leave the banner's width alone
    other->update(std::string(static_cast<std::size_t>(i + 2), 'y'));
    pilot.resize({20, 9 + i});
    pilot.pause();
  }
  EXPECT_EQ(banner->renders, before);
  EXPECT_EQ(banner->region().height, 2);
  // Another width folds again; new content too.
  pilot.resize({12, 8});
  pilot.pause();
  EXPECT_EQ(banner->region().height, 3);
  banner->update("short");
  pilot.pause();
  EXPECT_EQ(banner->region().height, 1);
  EXPECT_EQ(rtrim(pilot.row(0)), "short");
}

// A footer whose text changes every frame keeps its size: the update
// repaints it and lays nothing out; a text of another size lays the screen
// out. Either way the screen is the one a new app with that text shows.
TEST(Static, AnUpdateLaysOutTheScreenOnlyWhenItsSizeChanges) {
  // Asked for its height at every layout: counts them.
  class LayoutProbe : public Static {
   public:
    using Static::Static;
    int content_height(int width) override {
      ++asked;
      return Static::content_height(width);
    }
    int asked = 0;
  };
  struct Case {
    const char* what;
    bool label;  // a Label (width auto), else a Static (width of the screen)
    std::string before, after;
    bool lays_out;
  };
  const std::vector<Case> cases = {
      {"same rows", false, "Showing last 10 lines", "Showing last 11 lines", false},
      {"same text", false, "unchanged", "unchanged", false},
      {"one row more", false, "one", "one\ntwo", true},
      {"one row less", false, "one\ntwo", "one", true},
      {"folds into more rows", false, "short", "a text longer than twenty cells", true},
      {"label, same width", true, "abc", "xyz", false},
      {"label, wider", true, "abc", "abcdef", true},
      {"label, narrower", true, "abcdef", "ab", true},
  };
  const auto make = [](bool label, const std::string& text, Static** target, LayoutProbe** probe) {
    return [=] {
      std::unique_ptr<Static> t = label ? std::make_unique<Label>(text, WidgetOptions{.id = "t"})
                                        : std::make_unique<Static>(text, WidgetOptions{.id = "t"});
      auto p = std::make_unique<LayoutProbe>("below", WidgetOptions{.id = "p"});
      *target = t.get();
      *probe = p.get();
      return widgets(std::move(t), std::move(p), std::make_unique<Label>("end", WidgetOptions{.id = "e"}));
    };
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Static* target = nullptr;
    LayoutProbe* probe = nullptr;
    TestApp app(make(c.label, c.before, &target, &probe));
    Pilot pilot(app, {20, 6});
    for (int frame = 0; frame < 2; ++frame) {  // and again, from the state the first left
      const int asked = probe->asked;
      target->update(frame ? c.before : c.after);
      pilot.pause();
      EXPECT_EQ(probe->asked > asked, c.lays_out) << "frame " << frame;
      Static* fresh_target = nullptr;
      LayoutProbe* fresh_probe = nullptr;
      TestApp fresh(make(c.label, frame ? c.before : c.after, &fresh_target, &fresh_probe));
      Pilot fresh_pilot(fresh, {20, 6});
      EXPECT_EQ(pilot.rows(), fresh_pilot.rows()) << "frame " << frame;
      EXPECT_EQ(target->region(), fresh_target->region()) << "frame " << frame;
    }
  }

  // Hidden while its text changes size, then shown: laid out at its size.
  Static* target = nullptr;
  LayoutProbe* probe = nullptr;
  TestApp app(make(false, "one", &target, &probe));
  Pilot pilot(app, {20, 6});
  target->set_display(false);
  pilot.pause();
  target->update("one\ntwo\nthree");
  pilot.pause();
  target->set_display(true);
  pilot.pause();
  EXPECT_EQ(target->region(), (Region{0, 0, 20, 3}));
  EXPECT_EQ(rtrim(pilot.row(3)), "below");
}

}  // namespace
}  // namespace termui
