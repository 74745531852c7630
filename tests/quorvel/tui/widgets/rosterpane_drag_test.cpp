// Dragging a session row: the row's gesture (click or drag, which events it
// stops, what it posts) and the panel's drop markers and proposed orders.
#include <gtest/gtest.h>

#include "quorvel/tui/widgets/rosterpane.hpp"
#include "quorvel/tui/widgets/rosterpane_fixture.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/static.hpp"
#include "termui/widgets/widget_test_app.hpp"

namespace quorvel::tui::widgets::rosterpane {
namespace {

using namespace testing;
using termui::Offset;
using termui::Pilot;
namespace ev = termui::events;

// ---- the row's gesture ----------------------------------------------------------------------

// One session row "api" on screen rows 4-5 under a spacer, alone in a
// Vertical: every message it posts and every input event it leaves unstopped
// reaches the app.
class RowApp : public termui::App {
 public:
  RowApp() { set_css(list_css(2) + "#spacer { height: 4; }"); }
  std::vector<std::unique_ptr<termui::Widget>> compose() override {
    auto box = std::make_unique<termui::Vertical>(termui::WidgetOptions{.id = "box"});
    box->mount(std::make_unique<termui::Static>("", termui::WidgetOptions{.id = "spacer"}));
    row_ = box->mount(std::make_unique<SessionListItem>(SessionInfo{"api", SessionStatus::IDLE},
                                                        termui::WidgetOptions{.id = "session-api"}));
    std::vector<std::unique_ptr<termui::Widget>> out;
    out.push_back(std::move(box));
    return out;
  }
  SessionListItem* row_ = nullptr;
};

// What reached the app, in order: input events by kind, the row's messages
// with their payload ("gone" once the row they name has left the tree).
std::vector<std::string> trace(const Pilot& pilot) {
  std::vector<std::string> out;
  for (const auto& m : pilot.messages()) {
    if (auto* s = dynamic_cast<SessionListItem::Selected*>(m.get())) {
      out.push_back("Selected " + s->session_name);
    } else if (auto* d = dynamic_cast<SessionListItem::DragMessage*>(m.get())) {
      const std::string kind = m->name().substr(m->name().find('.') + 1);
      out.push_back(kind + " " + std::to_string(d->screen_y) + (d->item ? "" : " gone"));
    } else if (dynamic_cast<ev::Click*>(m.get())) {
      out.push_back("click");
    } else if (dynamic_cast<ev::MouseDown*>(m.get())) {
      out.push_back("down");
    } else if (dynamic_cast<ev::MouseUp*>(m.get())) {
      out.push_back("up");
    } else if (dynamic_cast<ev::MouseMove*>(m.get())) {
      out.push_back("move");
    }
  }
  return out;
}

struct Step {
  enum Kind { down, move, up, unmount } kind;
  Offset pos{};
  int button = 1;
};

TEST(RowGesture, PointerSequences) {
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<std::string> reached_app;  // in order
    bool dragging_class;                   // at the end
    std::optional<int> origin;
    bool started;
  };
  using S = Step;
  const std::vector<Case> cases = {
      {"click",
       {{S::down, {1, 4}}, {S::up, {1, 4}}},
       {"down", "up", "click", "Selected api"},
       false, std::nullopt, false},
      {"one row of travel is still a click",
       {{S::down, {1, 4}}, {S::move, {1, 5}, 1}, {S::up, {1, 5}}},
       {"down", "move", "up", "click", "Selected api"},
       false, std::nullopt, false},
      {"two rows make a drag; moves anywhere reach the row; the click after it is swallowed",
       {{S::down, {1, 5}}, {S::move, {1, 7}, 1}, {S::move, {25, 9}, 1}, {S::up, {25, 8}}},
       {"down", "DragStart 7", "DragMove 7", "DragMove 9", "click", "DragDrop 8"},
       false, std::nullopt, false},
      {"two rows up, then back on the press row: still dragging",
       {{S::down, {1, 5}}, {S::move, {1, 3}, 1}, {S::move, {1, 5}, 1}},
       {"down", "DragStart 3", "DragMove 3", "DragMove 5"},
       true, 5, true},
      {"horizontal travel only never drags",
       {{S::down, {1, 4}}, {S::move, {20, 4}, 1}, {S::move, {29, 5}, 1}, {S::up, {29, 5}}},
       {"down", "move", "move", "up", "click", "Selected api"},
       false, std::nullopt, false},
      {"right and middle buttons drag like the left one",
       {{S::down, {1, 4}, 3}, {S::move, {1, 6}, 3}, {S::up, {1, 6}, 3},
        {S::down, {1, 4}, 2}, {S::move, {1, 2}, 2}, {S::up, {1, 2}, 2}},
       {"down", "DragStart 6", "DragMove 6", "click", "DragDrop 6",
        "down", "DragStart 2", "DragMove 2", "click", "DragDrop 2"},
       false, std::nullopt, false},
      {"the click after a drag is swallowed once, the next selects",
       {{S::down, {1, 4}}, {S::move, {1, 6}, 1}, {S::up, {1, 6}}, {S::down, {1, 4}}, {S::up, {1, 4}}},
       {"down", "DragStart 6", "DragMove 6", "click", "DragDrop 6", "down", "up", "click", "Selected api"},
       false, std::nullopt, false},
      {"moves and releases without a press pass through",
       {{S::move, {1, 4}, 0}, {S::move, {2, 5}, 0}, {S::up, {2, 5}}},
       {"move", "move", "up"},
       false, std::nullopt, false},
      {"unmounted mid-drag: capture released, no drop",
       {{S::down, {1, 4}}, {S::move, {1, 6}, 1}, {S::unmount}, {S::up, {1, 6}}},
       {"down", "DragStart 6 gone", "DragMove 6 gone", "up"},
       true, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RowApp app;
    Pilot pilot(app, {30, 10});
    SessionListItem* row = app.row_;
    bool gone = false;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case S::down:
          pilot.mouse_down(s.pos, s.button);
          EXPECT_EQ(app.mouse_captured(), row);
          break;
        case S::move: pilot.mouse_move(s.pos, s.button); break;
        case S::up:
          pilot.mouse_up(s.pos, s.button);
          EXPECT_EQ(app.mouse_captured(), nullptr);
          break;
        case S::unmount:
          row->remove();
          EXPECT_EQ(app.mouse_captured(), nullptr);
          gone = true;
          break;
      }
    }
    pilot.wait_for_idle();
    EXPECT_EQ(trace(pilot), c.reached_app);
    if (gone) continue;  // the row no longer exists
    EXPECT_EQ(row->has_class("-dragging"), c.dragging_class);
    EXPECT_EQ(row->drag_origin_y(), c.origin);
    EXPECT_EQ(row->drag_started(), c.started);
    if (c.steps.back().kind == S::up) {
      EXPECT_EQ(row->inline_styles().offset, (Offset{0, 0}));
    }
  }
}

TEST(RowGesture, AfterADropWithoutItsClickAReleaseDropsAgainAndAPressStartsAfresh) {
  // The framework follows every release with a click; releases made by hand
  // leave the row in its dropped state.
  RowApp app;
  Pilot pilot(app, {30, 10});
  SessionListItem* row = app.row_;
  pilot.mouse_down({1, 4});
  pilot.mouse_move({1, 6}, 1);
  for (int y : {8, 9}) {
    ev::MouseUp release(1, y, 1);
    release.screen_y = y;
    row->on_mouse_up(release);
    EXPECT_TRUE(release.is_stopped());
    EXPECT_TRUE(row->drag_started());
    EXPECT_FALSE(row->has_class("-dragging"));
  }
  pilot.click_at({1, 4});
  EXPECT_EQ(trace(pilot), (std::vector<std::string>{"down", "DragStart 6", "DragMove 6", "DragDrop 8", "DragDrop 9",
                                                    "down", "up", "click", "Selected api"}));
}

// ---- the panel's drag and drop ----------------------------------------------------------------

// Home on rows 0-1, api 2-3, db 4-5, web 6-7, nothing below.
class DragDrop : public ::testing::Test {
 protected:
  DragDrop() : pilot(app, {30, 12}) {
    app.list().update_sessions(sessions({"api", "db", "web"}));
    pilot.wait_for_idle();
    pilot.clear_messages();
  }
  SessionList& list() { return app.list(); }
  // Which widget carries a marker class, as "home below", "db above"; "" for none.
  std::string marker() {
    std::vector<std::pair<std::string, termui::Widget*>> all = {{"home", list().home_item()}};
    for (const auto& n : list().names()) all.emplace_back(n, list().item(n));
    std::string out;
    for (auto& [name, w] : all) {
      if (w->has_class("drop-above")) out += (out.empty() ? "" : ", ") + name + " above";
      if (w->has_class("drop-below")) out += (out.empty() ? "" : ", ") + name + " below";
    }
    return out;
  }
  // Presses the dragged row, starts the drag far below, then moves to y.
  void drag_to(const std::string& name, int y) {
    const int top = list().item(name)->region().y;
    pilot.mouse_down({3, top});
    pilot.mouse_move({3, 11}, 1);
    pilot.mouse_move({3, y}, 1);
  }
  ListApp app;
  Pilot pilot;
};

TEST_F(DragDrop, ProposalsAndMarkersOverTheGrid) {
  struct Case {
    std::string dragged;
    int pointer_y;
    std::optional<std::vector<std::string>> proposal;
    std::string marker;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"api", 7, V{"db", "web", "api"}, "web below"},
      {"api", 6, V{"db", "api", "web"}, "web above"},
      {"web", 2, V{"web", "api", "db"}, "api above"},
      {"web", 0, V{"web", "api", "db"}, "home below"},
      {"web", 1, V{"web", "api", "db"}, "home below"},
      {"api", 0, std::nullopt, "home below"},
      {"db", 3, std::nullopt, "api below"},
      {"db", 6, std::nullopt, "web above"},
      {"api", 9, V{"db", "web", "api"}, "web below"},
      {"web", 9, std::nullopt, "web below"},  // the dragged row itself
      // Back on its own place: no target, so the dragged row goes to the end.
      {"api", 2, V{"db", "web", "api"}, ""},
      {"api", 3, V{"db", "web", "api"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dragged + " to row " + std::to_string(c.pointer_y));
    pilot.clear_messages();
    drag_to(c.dragged, c.pointer_y);
    EXPECT_EQ(marker(), c.marker);
    EXPECT_TRUE(list().is_reordering());
    EXPECT_EQ(list().dragging_item(), list().item(c.dragged));
    pilot.mouse_up({3, c.pointer_y});
    pilot.wait_for_idle();
    const auto got = proposals(pilot);
    if (c.proposal) {
      EXPECT_EQ(got, std::vector<V>{*c.proposal});
    } else {
      EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
    }
    EXPECT_EQ(marker(), "");
    EXPECT_FALSE(list().is_reordering());
    // The drag messages stop at the panel; the rows stay where they were.
    EXPECT_TRUE(pilot.messages_of<SessionListItem::DragMessage>().empty());
    EXPECT_EQ(list().names(), (V{"api", "db", "web"}));
    EXPECT_TRUE(pilot.messages_of<SessionList::SessionSelected>().empty());
  }
}

TEST_F(DragDrop, MarkerMovesOnlyWhenTheTargetChanges) {
  drag_to("api", 4);
  EXPECT_EQ(marker(), "db above");
  pilot.mouse_move({3, 5}, 1);
  EXPECT_EQ(marker(), "db below");
  // Within the lower row: the same target, no class touched.
  list().item("db")->add_class("probe");
  pilot.mouse_move({9, 5}, 1);
  EXPECT_EQ(marker(), "db below");
  // Into a place with no target: the marker goes.
  pilot.mouse_move({9, 2}, 1);
  EXPECT_EQ(marker(), "");
  EXPECT_FALSE(list().drop_target().has_value());
  pilot.mouse_up({9, 2});
}

TEST_F(DragDrop, ASecondDragStartReplacesTheRowAndTakesTheMarkerOff) {
  drag_to("api", 7);
  EXPECT_EQ(marker(), "web below");
  SessionListItem* db = list().item("db");
  db->post<SessionListItem::DragStart>(db, 4);
  pilot.wait_for_idle();
  EXPECT_EQ(list().dragging_item(), db);
  EXPECT_EQ(marker(), "");
}

TEST_F(DragDrop, MessagesWithNoDragRecorded) {
  SessionListItem* db = list().item("db");
  db->post<SessionListItem::DragMove>(db, 4);  // not stopped: goes on to the host
  db->post<SessionListItem::DragDrop>(db, 4);  // stopped, nothing proposed
  pilot.wait_for_idle();
  EXPECT_EQ(pilot.messages_of<SessionListItem::DragMove>().size(), 1u);
  EXPECT_TRUE(pilot.messages_of<SessionListItem::DragDrop>().empty());
  EXPECT_TRUE(proposals(pilot).empty());
}

TEST_F(DragDrop, OneRowHighRowsTakeTheDraggedRowOnTheSideItComesFrom) {
  ListApp thin(1);
  Pilot p(thin, {30, 8});
  thin.list().update_sessions(sessions({"api", "db", "web"}));  // Home 0, api 1, db 2, web 3
  p.wait_for_idle();
  p.mouse_down({3, 1});
  p.mouse_move({3, 6}, 1);
  EXPECT_TRUE(thin.list().item("web")->has_class("drop-below"));  // below the last row
  p.mouse_move({3, 3}, 1);
  EXPECT_TRUE(thin.list().item("web")->has_class("drop-below"));  // on the last row: it becomes last
  p.mouse_move({3, 2}, 1);
  EXPECT_TRUE(thin.list().item("db")->has_class("drop-below"));
  EXPECT_FALSE(thin.list().item("web")->has_class("drop-below"));
  p.mouse_move({3, 0}, 1);
  EXPECT_TRUE(thin.list().home_item()->has_class("drop-below"));
  p.mouse_up({3, 0});
  p.wait_for_idle();
  EXPECT_TRUE(proposals(p).empty());  // api is already first
  // Dropped on the last row it goes last; coming from below it lands above.
  const struct {
    int from, to;
    std::vector<std::string> proposal;
  } drops[] = {{1, 3, {"db", "web", "api"}}, {3, 1, {"web", "api", "db"}}, {1, 2, {"db", "api", "web"}}};
  for (const auto& d : drops) {
    p.clear_messages();
    p.mouse_down({3, d.from});
    p.mouse_move({3, 7}, 1);
    p.mouse_move({3, d.to}, 1);
    p.mouse_up({3, d.to});
    p.wait_for_idle();
    EXPECT_EQ(proposals(p), std::vector<std::vector<std::string>>{d.proposal}) << d.from << " to " << d.to;
  }
}

// ---- rows that leave during a drag ------------------------------------------------------------

TEST_F(DragDrop, DraggedRowRemovedMidDragEndsTheDrag) {
  drag_to("db", 7);
  EXPECT_EQ(marker(), "web below");
  list().update_sessions(sessions({"api", "web"}));
  EXPECT_EQ(app.mouse_captured(), nullptr);
  EXPECT_FALSE(list().is_reordering());
  EXPECT_EQ(marker(), "");
  pilot.mouse_move({3, 2}, 1);
  pilot.mouse_up({3, 2});
  pilot.wait_for_idle();
  EXPECT_TRUE(proposals(pilot).empty());
  EXPECT_EQ(marker(), "");
}

TEST_F(DragDrop, QueuedMessagesNamingARemovedRowAreHarmless) {
  SessionListItem* db = list().item("db");
  auto start = std::make_shared<SessionListItem::DragStart>(db, 4);
  auto move = std::make_shared<SessionListItem::DragMove>(db, 7);
  auto drop = std::make_shared<SessionListItem::DragDrop>(db, 7);
  list().update_sessions(sessions({"api", "web"}));
  pilot.wait_for_idle();
  list().post_message(start);
  list().post_message(move);
  list().post_message(drop);
  pilot.wait_for_idle();
  EXPECT_FALSE(list().is_reordering());
  EXPECT_EQ(marker(), "");
  EXPECT_TRUE(proposals(pilot).empty());
}

TEST_F(DragDrop, TargetRowRemovedBeforeTheDropIsForgotten) {
  drag_to("api", 7);
  EXPECT_EQ(marker(), "web below");
  list().update_sessions(sessions({"api", "db"}));
  EXPECT_TRUE(list().is_reordering());
  EXPECT_FALSE(list().drop_target().has_value());
  pilot.mouse_up({3, 7});
  pilot.wait_for_idle();
  // No target: the dragged session goes to the end.
  EXPECT_EQ(proposals(pilot), (std::vector<std::vector<std::string>>{{"db", "api"}}));
  // A new target after the old one left is marked normally.
  pilot.clear_messages();
  drag_to("db", 2);
  EXPECT_EQ(marker(), "api above");
  pilot.mouse_up({3, 2});
  pilot.wait_for_idle();
  EXPECT_EQ(proposals(pilot), (std::vector<std::vector<std::string>>{{"db", "api"}}));
}

}  // namespace
}  // namespace quorvel::tui::widgets::rosterpane
