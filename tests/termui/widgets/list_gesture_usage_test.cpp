// The framework as list rows, a splitter bar and a title-bar badge use it:
// labels with markup and escaped names, rows that capture the mouse on a
// press that lands on one of their labels, drag deltas in screen
// coordinates, class toggles restyling through DEFAULT_CSS, rows mounted,
// moved and removed within one call, and a hidden Static that takes no
// click.
#include <gtest/gtest.h>

#include <map>

#include "termui/app/reactive.hpp"
#include "termui/text/unicode.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/static.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::style_of;
using wtest::TestApp;
using wtest::widgets;

class Picked : public Message {
 public:
  explicit Picked(std::string n) : name_(std::move(n)) {}
  std::string name_;
  std::string name() const override { return "Picked"; }
};
class Dropped : public Message {
 public:
  Dropped(int y) : screen_y(y) {}
  int screen_y;
  std::string name() const override { return "Dropped"; }
};

// A row: a Horizontal holding two markup labels; a press on it (on either
// label) captures the mouse, a vertical travel of two rows makes a drag, and
// the click that follows a drag is swallowed once.
class Row : public Widget {
 public:
  explicit Row(std::string name, WidgetOptions o = {}) : Widget(std::move(o)), name_(std::move(name)) {
    set_css_type("Row");
    set_allow_select(false);
    auto label = std::make_unique<Label>("", WidgetOptions{.classes = "row-name"}, true);
    label->set_allow_select(false);
    name_label_ = label.get();
    owned_label_ = std::move(label);
    selected.set_watcher([this](const bool& on) {
      set_class(on, "selected");
      redraw();
    });
    handle<events::MouseDown>([this](events::MouseDown& e) {
      origin_ = e.screen_y;
      started_ = false;
      capture_mouse();
    });
    handle<events::MouseMove>([this](events::MouseMove& e) {
      if (!origin_) return;
      if (!started_) {
        if (std::abs(e.screen_y - *origin_) < 2) return;
        started_ = true;
        add_class("-dragging");
      }
      moves.push_back(e.screen_y);
      e.stop();
    });
    handle<events::MouseUp>([this](events::MouseUp& e) {
      origin_.reset();
      release_mouse();
      styles().offset = Offset{0, 0};
      remove_class("-dragging");
      if (started_) {
        post<Dropped>(e.screen_y);
        e.stop();
      }
    });
    handle<events::Click>([this](events::Click&) {
      if (started_) {
        started_ = false;
        return;
      }
      post<Picked>(name_);
    });
  }
  std::vector<std::unique_ptr<Widget>> compose() override {
    std::vector<std::unique_ptr<Widget>> out;
    out.push_back(std::make_unique<Horizontal>(WidgetOptions{.classes = "row-box"}, std::move(owned_label_)));
    return out;
  }
  void on_mount() override { redraw(); }
  void on_unmount() override { release_mouse(); }
  void redraw() {
    const std::string colour = selected ? "#1a1a1a" : "bold yellow";
    name_label_->update("[" + colour + "]*[/" + colour + "] [bold " + colour + "]" + escape(name_) + "[/bold " +
                        colour + "]");
  }

  Reactive<bool> selected{false};
  std::vector<int> moves;
  Label* name_label_;

 private:
  std::string name_;
  std::unique_ptr<Widget> owned_label_;
  std::optional<int> origin_;
  bool started_ = false;
};

constexpr const char* LIST_CSS = "Row { height: 2; } .row-box { height: 2; }";

std::unique_ptr<Widget> list_of(std::vector<std::string> names) {
  auto v = std::make_unique<Vertical>(WidgetOptions{.id = "inner"});
  for (auto& n : names) v->mount(std::make_unique<Row>(n, WidgetOptions{.id = "row-" + n}));
  return v;
}

TEST(ListRows, MarkupLabelsShowEscapedNamesLiterallyAndFollowTheWatcher) {
  TestApp app([] { return widgets(list_of({})); }, LIST_CSS);
  Pilot pilot(app, {40, 8});
  auto& inner = app.screen().query_one<Vertical>("#inner");
  // Marked before it is mounted: the labels exist from construction.
  auto row = std::make_unique<Row>("[/x] a[b] c\\", WidgetOptions{.id = "odd"});
  row->selected = true;
  EXPECT_TRUE(row->has_class("selected"));
  Row* raw = inner.mount(std::move(row));
  pilot.wait_for_idle();
  EXPECT_EQ(rtrim(pilot.row(0)), "* [/x] a[b] c\\");
  EXPECT_EQ(style_of(pilot, 0, "[/x]").color, Color::from_rgb(0x1a, 0x1a, 0x1a));
  EXPECT_EQ(style_of(pilot, 0, "[/x]").bold(), true);
  raw->selected = false;
  pilot.wait_for_idle();
  EXPECT_FALSE(raw->has_class("selected"));
  const Style s = style_of(pilot, 0, "[/x]");
  EXPECT_EQ(s.color, Color::parse("yellow"));
  EXPECT_EQ(s.bold(), true);  // "[bold bold yellow]" reads as bold once
  // Assigning the same value runs no watcher.
  int runs = 0;
  Reactive<int> r{3, [&](const int&) { ++runs; }};
  r = 3;
  r = 4;
  r = 4;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.get(), 4);
}

TEST(ListRows, PressOnALabelCapturesForTheRowAndTheClickFollowsTheRelease) {
  TestApp app([] { return widgets(list_of({"api", "db", "web"})); }, LIST_CSS);
  Pilot pilot(app, {40, 8});
  auto& api = app.screen().query_one<Row>("#row-api");
  ASSERT_EQ(api.region().y, 0);
  ASSERT_EQ(api.region().height, 2);
  // A plain click on the label: selected.
  pilot.click_at({1, 0});
  ASSERT_EQ(pilot.messages_of<Picked>().size(), 1u);
  EXPECT_EQ(pilot.messages_of<Picked>()[0]->name_, "api");
  // Press on the label, one row of travel onto the next row, release
  // there: still a click on the pressed row.
  pilot.clear_messages();
  pilot.mouse_down({1, 1});
  EXPECT_EQ(app.mouse_captured(), &api);
  pilot.mouse_move({1, 2}, 1);
  pilot.mouse_up({1, 2});
  EXPECT_EQ(app.mouse_captured(), nullptr);
  ASSERT_EQ(pilot.messages_of<Picked>().size(), 1u);
  EXPECT_EQ(pilot.messages_of<Picked>()[0]->name_, "api");
  EXPECT_TRUE(api.moves.empty());
  // A drag: moves anywhere on the screen reach the row, the release ends
  // it, and the click that follows is swallowed.
  pilot.clear_messages();
  pilot.mouse_down({1, 0});
  pilot.mouse_move({30, 2}, 1);
  EXPECT_TRUE(api.has_class("-dragging"));
  pilot.mouse_move({30, 7}, 1);
  pilot.mouse_up({30, 5});
  EXPECT_EQ(api.moves, (std::vector<int>{2, 7}));
  EXPECT_FALSE(api.has_class("-dragging"));
  EXPECT_EQ(api.inline_styles().offset, (Offset{0, 0}));
  ASSERT_EQ(pilot.messages_of<Dropped>().size(), 1u);
  EXPECT_EQ(pilot.messages_of<Dropped>()[0]->screen_y, 5);
  EXPECT_TRUE(pilot.messages_of<Picked>().empty());
  // The next click selects again.
  pilot.click_at({1, 0});
  EXPECT_EQ(pilot.messages_of<Picked>().size(), 1u);
}

TEST(ListRows, MovesOverARowWithoutAPressBubbleToTheAncestors) {
  int moves_seen = 0;
  TestApp app([] { return widgets(list_of({"api"})); }, LIST_CSS);
  Pilot pilot(app, {40, 8});
  app.screen().query_one<Vertical>("#inner").handle<events::MouseMove>([&](events::MouseMove&) { ++moves_seen; });
  pilot.hover({1, 0});
  pilot.hover({2, 1});
  EXPECT_EQ(moves_seen, 2);
  EXPECT_EQ(pilot.messages_of<events::MouseMove>().size(), 2u);
}

TEST(ListRows, MountMoveAndRemoveWithinOneCall) {
  TestApp app([] { return widgets(list_of({"a", "b"})); }, LIST_CSS);
  Pilot pilot(app, {40, 10});
  auto& inner = app.screen().query_one<Vertical>("#inner");
  auto ids = [&] {
    std::vector<std::string> out;
    for (Widget* w : inner.children()) out.push_back(w->id());
    return out;
  };
  // A new row is in the child list at once and can be moved in the same call.
  Widget* c = inner.mount(std::make_unique<Row>("c", WidgetOptions{.id = "row-c"}));
  inner.move_child(c, nullptr, inner.children().front());
  EXPECT_EQ(ids(), (std::vector<std::string>{"row-a", "row-c", "row-b"}));
  // Moving a row after itself changes nothing; a stranger is refused.
  EXPECT_NO_THROW(inner.move_child(c, nullptr, c));
  Row stranger("x");
  EXPECT_THROW(inner.move_child(&stranger, nullptr, c), MountError);
  // A removed row leaves the list at once; its id is free again.
  app.screen().query_one("#row-a").remove();
  EXPECT_EQ(ids(), (std::vector<std::string>{"row-c", "row-b"}));
  EXPECT_NO_THROW(inner.mount(std::make_unique<Row>("a", WidgetOptions{.id = "row-a"})));
  EXPECT_THROW(inner.mount(std::make_unique<Row>("b", WidgetOptions{.id = "row-b"})), MountError);
  pilot.wait_for_idle();
  EXPECT_EQ(rtrim(pilot.row(0)), "* c");
  EXPECT_EQ(rtrim(pilot.row(2)), "* b");
  EXPECT_EQ(rtrim(pilot.row(4)), "* a");
  EXPECT_EQ(app.screen().query_one("#row-a").region().y, 4);
  // Before a widget is composed its children cannot be found.
  Vertical loose;
  EXPECT_THROW(loose.query_one("#inner"), NoMatches);
}

// A one-column bar with the default stylesheet of a splitter.
class Bar : public Widget {
 public:
  class Moved : public Message {
   public:
    explicit Moved(int d) : delta_x(d) {}
    int delta_x;
    std::string name() const override { return "Bar.Moved"; }
  };
  class Ended : public Message {
   public:
    std::string name() const override { return "Bar.Ended"; }
  };
  Bar() {
    set_css_type("Bar",
                 "\n    Bar {\n        width: 1;\n        height: 100%;\n        background: #1a1a1a;\n"
                 "        color: #333333;\n        content-align: center middle;\n    }\n"
                 "    Bar:hover {\n        background: #2a2a2a;\n        color: #666666;\n    }\n"
                 "    Bar.-dragging {\n        background: #3a3a3a;\n        color: #e67e22;\n    }\n    ");
    handle<events::MouseDown>([this](events::MouseDown& e) {
      dragging_ = true;
      start_ = e.screen_x;
      add_class("-dragging");
      capture_mouse();
      e.stop();
    });
    handle<events::MouseMove>([this](events::MouseMove& e) {
      if (!dragging_) return;
      if (e.screen_x != start_) {
        post<Moved>(e.screen_x - start_);
        start_ = e.screen_x;
      }
      e.stop();
    });
    handle<events::MouseUp>([this](events::MouseUp& e) {
      if (!dragging_) return;
      dragging_ = false;
      remove_class("-dragging");
      release_mouse();
      post<Ended>();
      e.stop();
    });
  }
  Text render() override {
    const int h = std::max(size().height, 1);
    std::string out;
    for (int i = 0; i < h; ++i) out += i ? "\n│" : "│";
    return Text(out);
  }

 private:
  bool dragging_ = false;
  int start_ = 0;
};

TEST(SplitterBar, DefaultCssClassTogglesAndScreenColumnDeltas) {
  TestApp app(
      [] {
        auto h = std::make_unique<Horizontal>(WidgetOptions{.id = "panels"});
        h->mount(std::make_unique<Static>("left", WidgetOptions{.id = "left"}));
        h->mount(std::make_unique<Bar>());
        h->mount(std::make_unique<Static>("right", WidgetOptions{.id = "right"}));
        return widgets(std::move(h));
      },
      "#left { width: 10; } #panels { height: 3; }");
  Pilot pilot(app, {30, 3});
  auto& bar = app.screen().query_one<Bar>("Bar");
  EXPECT_EQ(bar.region(), (Region{10, 0, 1, 3}));
  for (int y = 0; y < 3; ++y) EXPECT_EQ(pilot.row(y).substr(10, 3), "│");  // one glyph a row
  EXPECT_EQ(style_of(pilot, 1, "│").bgcolor, Color::from_rgb(0x1a, 0x1a, 0x1a));
  pilot.hover({10, 1});
  EXPECT_EQ(style_of(pilot, 1, "│").bgcolor, Color::from_rgb(0x2a, 0x2a, 0x2a));

  int outer_moves = 0;
  app.screen().query_one("#panels").handle<events::MouseMove>([&](events::MouseMove&) { ++outer_moves; });
  pilot.mouse_down({10, 1}, 3);  // any button
  EXPECT_TRUE(bar.has_class("-dragging"));
  pilot.wait_for_idle();
  EXPECT_EQ(style_of(pilot, 1, "│").color, Color::from_rgb(0xe6, 0x7e, 0x22));
  pilot.mouse_move({13, 1}, 3);
  pilot.mouse_move({13, 2}, 3);
  pilot.mouse_move({11, 0}, 3);
  pilot.mouse_up({25, 2}, 3);  // far outside the bar: the capture brings it
  EXPECT_FALSE(bar.has_class("-dragging"));
  EXPECT_EQ(outer_moves, 0);  // every move was stopped
  std::vector<int> deltas;
  for (auto& m : pilot.messages_of<Bar::Moved>()) deltas.push_back(m->delta_x);
  EXPECT_EQ(deltas, (std::vector<int>{3, -2}));
  EXPECT_EQ(pilot.messages_of<Bar::Ended>().size(), 1u);
  // Moves while idle go on to the ancestors.
  pilot.hover({10, 2});
  EXPECT_EQ(outer_moves, 1);
}

// A title-bar badge: hidden from construction until it has something to
// show; a click on it asks the host and goes no further.
class Badge : public Static {
 public:
  class Asked : public Message {
   public:
    std::string name() const override { return "Badge.Asked"; }
  };
  Badge() : Static("", WidgetOptions{.id = "badge"}) {
    set_css_type("Badge",
                 "Badge { dock: right; width: auto; height: 1; padding: 0 1; background: #161616; "
                 "color: #b08800; text-style: bold; }\n"
                 "Badge.-failed { color: #c0392b; }\nBadge:hover { background: #2a2a2a; }");
    set_display(false);
    handle<events::Click>([this](events::Click& c) {
      if (!display()) return;
      post<Asked>();
      c.stop();
    });
  }
};

TEST(TitleBadge, HiddenUntilShownThenSizedToItsTextAndClickable) {
  TestApp app([] {
    auto bar = std::make_unique<Horizontal>(WidgetOptions{.id = "title"});
    bar->mount(std::make_unique<Static>("Title", WidgetOptions{}));
    bar->mount(std::make_unique<Badge>());
    return widgets(std::move(bar));
  },
              "#title { height: 1; }");
  Pilot pilot(app, {30, 2});
  auto& badge = app.screen().query_one<Badge>("#badge");
  EXPECT_FALSE(badge.display());
  pilot.click_at({29, 0});
  EXPECT_TRUE(pilot.messages_of<Badge::Asked>().empty());
  EXPECT_EQ(pilot.messages_of<events::Click>().size(), 1u);  // not stopped: nobody took it

  badge.update("● 1.2.3 [可用]");  // outside text: literal, never markup
  badge.add_class("-failed");
  badge.set_display(true);
  pilot.wait_for_idle();
  const int w = cell_len("● 1.2.3 [可用]") + 2;
  EXPECT_EQ(badge.region(), (Region{30 - w, 0, w, 1}));
  EXPECT_EQ(pilot.row(0).substr(pilot.row(0).find("●") - 1), " ● 1.2.3 [可用] ");
  EXPECT_EQ(style_of(pilot, 0, "●").color, Color::from_rgb(0xc0, 0x39, 0x2b));
  EXPECT_TRUE(style_of(pilot, 0, "●").bold());
  pilot.clear_messages();
  pilot.click_at({29, 0});
  EXPECT_EQ(pilot.messages_of<Badge::Asked>().size(), 1u);
  EXPECT_TRUE(pilot.messages_of<events::Click>().empty());  // stopped at the badge
  badge.set_display(false);
  badge.update("");
  pilot.wait_for_idle();
  EXPECT_EQ(rtrim(pilot.row(0)), "Title");
  EXPECT_TRUE(badge.has_class("-failed"));
}

}  // namespace
}  // namespace termui
