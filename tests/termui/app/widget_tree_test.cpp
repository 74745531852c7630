// Widget tree and messages: composition and mount order, queries, ids,
// bubbling with stop, handlers by type, removal and dangling references.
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

// Bubbling message whose number ends up in each log entry, so the log shows which post a handler
// saw.
struct Ping : Message {
  explicit Ping(int n = 0) : n(n) {}
  int n;
};
struct Quiet : Message {
  // Bubbling is turned off here, so the test below expects it never to reach the app or the
  // pilot's record.
  Quiet() { bubble_ = false; }
};

// Has no behaviour of its own; its nested Poked message carries the sender's address so a handler
// can check that nested message types are matched.
class Leaf : public Widget {
 public:
  struct Poked : Message {
    explicit Poked(Leaf* who) : who(who) {}
    Leaf* who;
  };
  using Widget::Widget;
};

// Appends "id:event" strings to a log the test owns; the log is not owned here and must outlive
// the widget, which holds because each test declares the vector before the app.
class Recorder : public Widget {
 public:
  explicit Recorder(WidgetOptions o, std::vector<std::string>* log, bool stop = false)
      : Widget(std::move(o)), log_(log) {
    handle<Ping>([this, stop](Ping& p) {
      log_->push_back(id() + ":ping" + std::to_string(p.n));
      // Only Ping 1 is stopped, so Ping 0 goes on past a stopping Recorder while Ping 1 ends
      // there.
      if (stop && p.n == 1) p.stop();
    });
  }
  void on_mount() override { log_->push_back(id() + ":mount"); }
  void on_unmount() override { log_->push_back(id() + ":unmount"); }

 private:
  std::vector<std::string>* log_;
};

TEST(WidgetTree, ComposeMountsChildrenBeforeParentAndUnmountsDeepestFirst) {
  std::vector<std::string> log;
  TestApp app([&] {
    auto outer = std::make_unique<Recorder>(WidgetOptions{.id = "outer"}, &log);
    outer->mount(std::make_unique<Recorder>(WidgetOptions{.id = "child"}, &log));
    return widgets(std::move(outer));
  });
  {
    Pilot pilot(app);
    // The child's mount is logged before the outer's, even though outer was built first.
    EXPECT_EQ(log, (std::vector<std::string>{"child:mount", "outer:mount"}));
    log.clear();
    app.screen().query_one("#outer").remove();
    // Removal reverses the order: the deepest widget unmounts first, and the whole subtree leaves
    // the tree.
    EXPECT_EQ(log, (std::vector<std::string>{"child:unmount", "outer:unmount"}));
    EXPECT_THROW(app.screen().query_one("#child"), NoMatches);
  }
}

TEST(WidgetTree, QueriesByIdTypeClassAndDescendant) {
  TestApp app([] {
    auto a = std::make_unique<Box>(WidgetOptions{.id = "a", .classes = "panel"});
    a->mount(std::make_unique<Tag>("one", WidgetOptions{.id = "t1", .classes = "x y"}));
    auto b = std::make_unique<Box>(WidgetOptions{.id = "b"});
    b->mount(std::make_unique<Tag>("two", WidgetOptions{.id = "t2", .classes = "y"}));
    return widgets(std::move(a), std::move(b));
  });
  Pilot pilot(app);
  Screen& s = app.screen();
  EXPECT_EQ(s.query_one<Tag>("#t2").text(), "two");
  // t1 sits under the ".panel" Box a, so the descendant selector finds "one".
  EXPECT_EQ(s.query_one<Tag>(".panel Tag").text(), "one");
  // Both tags carry class y; query_one returns t1, the first one in tree order.
  EXPECT_EQ(s.query_one<Tag>("Tag.y").text(), "one");
  EXPECT_EQ(s.query<Tag>(".y").size(), 2u);
  EXPECT_EQ(s.query<Tag>("#b .y").size(), 1u);
  EXPECT_EQ(s.query<Widget>("Box").size(), 2u);  // the type name comes from the class
  EXPECT_THROW(s.query_one("#nope"), NoMatches);
  // "#a" matches a Box, not a Tag, so the typed query throws WrongType instead of NoMatches.
  EXPECT_THROW(s.query_one<Tag>("#a"), WrongType);
  EXPECT_THROW(s.query_one("Tag[x]"), CssError);
}

TEST(WidgetTree, DuplicateIdsAndBadMovesAreRefused) {
  TestApp app([] { return widgets(std::make_unique<Box>(WidgetOptions{.id = "c"})); });
  Pilot pilot(app);
  Widget& c = app.screen().query_one("#c");
  Widget* first = c.mount(std::make_unique<Tag>("1", WidgetOptions{.id = "dup"}));
  // The refused mount leaves the container unchanged, so the child count stays 1.
  EXPECT_THROW(c.mount(std::make_unique<Tag>("2", WidgetOptions{.id = "dup"})), MountError);
  EXPECT_EQ(c.child_count(), 1u);
  Widget* second = c.mount(std::make_unique<Tag>("2", WidgetOptions{.id = "other"}));
  // The second and third arguments are the siblings to move before and after: moving before first
  // puts second at the front, and moving after first puts it back at the end.
  c.move_child(second, first, nullptr);
  EXPECT_EQ(c.children().front(), second);
  c.move_child(second, nullptr, first);
  EXPECT_EQ(c.children().back(), second);
  // Moving the container itself, or giving neither a before nor an after sibling, is refused.
  EXPECT_THROW(c.move_child(&c, nullptr, first), MountError);
  EXPECT_THROW(c.move_child(second, nullptr, nullptr), MountError);
}

TEST(WidgetTree, MessagesBubbleToTheAppUntilStopped) {
  std::vector<std::string> log;
  TestApp app([&] {
    auto outer = std::make_unique<Recorder>(WidgetOptions{.id = "outer"}, &log, /*stop=*/true);
    outer->mount(std::make_unique<Recorder>(WidgetOptions{.id = "inner"}, &log));
    return widgets(std::move(outer));
  });
  app.handle<Ping>([&](Ping& p) { log.push_back("app:ping" + std::to_string(p.n)); });
  Pilot pilot(app);
  log.clear();
  Widget& inner = app.screen().query_one("#inner");
  inner.post<Ping>(0);
  inner.post<Ping>(1);  // the outer widget stops this one
  inner.post_message(std::make_shared<Quiet>());
  pilot.pause();
  // Ping 0 climbs inner, outer, app; Ping 1 stops at outer; Quiet leaves no entries at all.
  EXPECT_EQ(log, (std::vector<std::string>{"inner:ping0", "outer:ping0", "app:ping0", "inner:ping1", "outer:ping1"}));
  auto seen = pilot.messages_of<Ping>();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->n, 0);
  EXPECT_TRUE(pilot.messages_of<Quiet>().empty());
}

TEST(WidgetTree, HandlersMatchDerivedMessageTypesAndNestedMessages) {
  TestApp app([] { return widgets(std::make_unique<Leaf>(WidgetOptions{.id = "leaf"})); });
  int base_seen = 0;
  Leaf* who = nullptr;
  // A Message handler also matches derived types such as Poked; other messages may reach it too,
  // hence the at-least check.
  app.handle<Message>([&](Message&) { ++base_seen; });
  app.handle<Leaf::Poked>([&](Leaf::Poked& p) { who = p.who; });
  Pilot pilot(app);
  auto& leaf = app.screen().query_one<Leaf>("#leaf");
  leaf.post<Leaf::Poked>(&leaf);
  pilot.pause();
  EXPECT_EQ(who, &leaf);
  EXPECT_GE(base_seen, 1);
}

TEST(WidgetTree, RemovedWidgetsGetNoMessagesAndReferencesTurnNull) {
  std::vector<std::string> log;
  TestApp app([&] { return widgets(std::make_unique<Recorder>(WidgetOptions{.id = "r"}, &log)); });
  Pilot pilot(app);
  Widget& r = app.screen().query_one("#r");
  WidgetRef<> ref(&r);
  r.post<Ping>(7);  // queued, then the widget goes away before it is handled
  r.remove();
  // The reference is null right after remove, before the queue runs; the queued Ping 7 is then
  // dropped.
  EXPECT_FALSE(ref);
  pilot.pause();
  EXPECT_EQ(std::count(log.begin(), log.end(), "r:ping7"), 0);
  EXPECT_TRUE(pilot.messages_of<Ping>().empty());
}

TEST(WidgetTree, ClassesAddRemoveSetAndHas) {
  Tag t("x", WidgetOptions{.classes = "a  b"});
  EXPECT_TRUE(t.has_class("a"));
  EXPECT_TRUE(t.has_class("b"));
  t.add_class("c a");
  // Classes split on whitespace, so the double space is ignored; "a" is already present, so only
  // "c" is added and order is kept.
  EXPECT_EQ(t.classes(), (std::vector<std::string>{"a", "b", "c"}));
  t.remove_class("a");
  // Removing a class that is absent does nothing.
  t.remove_class("missing");
  t.set_class(true, "-dragging");
  t.set_class(false, "b");
  EXPECT_EQ(t.classes(), (std::vector<std::string>{"c", "-dragging"}));
  t.toggle_class("c");
  EXPECT_FALSE(t.has_class("c"));
}

}  // namespace
}  // namespace termui
