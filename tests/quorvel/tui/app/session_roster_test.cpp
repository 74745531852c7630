// The session roster's rules without tmux: the pane query is a list the test
// sets, the worker and the way back to the interface thread are queues the
// test runs by hand, and the session store is a real one in a temp folder.
#include "quorvel/tui/app/session_roster.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/temp_home.hpp"

namespace quorvel::tui::app {
namespace {

namespace sess = core::session;
using sess::SessionStatus;
using Names = std::vector<std::string>;

// A pane of a tmux session ("$<id>", created at `created`).
sess::PaneInfo pane(const std::string& name, const std::string& id, std::int64_t created = 100) {
  sess::PaneInfo p;
  p.name = name;
  p.managed_name = "quorvel-" + name;
  p.session_id = id;
  p.session_created = created;
  p.pane_id = "%" + id.substr(1);
  return p;
}

// Runs and empties a queue of tasks; how many ran.
int run_all(std::deque<SessionRoster::Task>& tasks) {
  int ran = 0;
  while (!tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    task();
    ++ran;
  }
  return ran;
}

class SessionRosterTest : public ::testing::Test {
 protected:
  SessionRosterTest() {
    store.load();
    roster.follow(lifecycle);
    // The statuses' owner follows renames, as the monitor does.
    lifecycle.subscribe(SessionLifecycle::Stage::state, [this](const SessionEvent& event) {
      if (auto* e = std::get_if<SessionRenamed>(&event); e && decided.contains(e->from))
        decided[e->to] = decided.extract(e->from).mapped();
    });
    // What the roster announces (it takes its own announcements too).
    lifecycle.subscribe(SessionLifecycle::Stage::view, [this](const SessionEvent& event) {
      if (auto* e = std::get_if<SessionRenamed>(&event); e && e->outside) renames.emplace_back(e->from, e->to);
      if (auto* e = std::get_if<SessionEnded>(&event)) ended.push_back(e->name);
    });
  }

  // The host's part: a query's result applied.
  SessionRoster::Hooks hooks() {
    return {
        .list =
            [this] {
              ++queries;
              return panes;
            },
        .background = [this](SessionRoster::Task t) { worker.push_back(std::move(t)); },
        .deliver = [this](SessionRoster::Task t) { ui.push_back(std::move(t)); },
        .listed =
            [this](const std::optional<SessionRoster::Panes>& result) {
              ++listings;
              if (result) roster.apply(*result);
            },
        .show = [this](const std::vector<sess::SessionInfo>& rows) { shown.push_back(rows); },
        .order = [this](const Names& order) { reordered.push_back(order); },
        .status = [this](const std::string& name) -> std::optional<SessionStatus> {
          auto it = decided.find(name);
          if (it == decided.end()) return std::nullopt;
          return it->second;
        },
    };
  }

  Names names() const {
    Names out;
    for (const auto& row : roster.sessions()) out.push_back(row.name);
    return out;
  }

  void list(SessionRoster::Panes now) {
    panes = std::move(now);
    roster.refresh_now();
  }

  // The owner of the statuses decides one and says so.
  void decide(const std::string& name, SessionStatus status) {
    decided[name] = status;
    roster.statuses_changed({name});
  }

  void remember(const std::string& name, const std::string& tool) {
    store.remember_launch({name, "/tmp", tool});
  }

  testsupport::TempHome home;
  sess::SessionStore store{sess::SessionStore::default_path()};
  SessionLifecycle lifecycle;
  std::optional<SessionRoster::Panes> panes = SessionRoster::Panes{};
  std::deque<SessionRoster::Task> worker, ui;
  int queries = 0, listings = 0;
  std::vector<std::pair<std::string, std::string>> renames;
  Names ended;
  std::vector<std::vector<sess::SessionInfo>> shown;
  std::vector<Names> reordered;  // the orders the list was given
  std::map<std::string, SessionStatus> decided;  // by the statuses' owner (the monitor)
  SessionRoster roster{store, lifecycle, hooks()};
};

TEST_F(SessionRosterTest, OneQueryAtATimeAndOneMoreForAsksMeanwhile) {
  roster.refresh();
  roster.refresh();
  roster.refresh();
  EXPECT_EQ(1, run_all(worker));
  EXPECT_EQ(1, queries);
  EXPECT_EQ(0, listings);  // the result has not reached the interface thread
  roster.refresh();        // still in flight: folded into the one more
  EXPECT_EQ(1, run_all(ui));
  EXPECT_EQ(1, listings);
  EXPECT_EQ(1, run_all(worker));  // the one more
  EXPECT_EQ(1, run_all(ui));
  EXPECT_EQ(2, queries);
  EXPECT_EQ(2, listings);
  EXPECT_TRUE(worker.empty());
  // tmux not answering reaches the host as such.
  panes = std::nullopt;
  roster.refresh();
  run_all(worker);
  run_all(ui);
  EXPECT_EQ(3, listings);
}

TEST_F(SessionRosterTest, ListsLiveAndStoppedSessionsInTheSavedOrderWithStatusesFromRecords) {
  remember("agent", "claude-code");
  remember("sh", "shell");
  remember("gone", "codex");
  store.set_order({"sh", "gone", "agent"});
  list({pane("agent", "$1"), pane("loose", "$2"), pane("sh", "$3"), pane("agent", "$1")});
  EXPECT_EQ((Names{"sh", "gone", "agent", "loose"}), names());
  const std::vector<std::pair<std::string, SessionStatus>> cases = {
      {"agent", SessionStatus::IDLE},      {"sh", SessionStatus::SHELL},  {"gone", SessionStatus::STOPPED},
      {"loose", SessionStatus::UNKNOWN},   {"never", SessionStatus::UNKNOWN},
  };
  for (const auto& [name, status] : cases) EXPECT_EQ(status, roster.status_of(name)) << name;
  EXPECT_TRUE(roster.live("agent"));
  EXPECT_FALSE(roster.live("gone"));
  EXPECT_TRUE(roster.listed("gone"));
  EXPECT_EQ("%3", roster.pane_id("sh"));
  EXPECT_FALSE(roster.pane_id("gone"));
  const std::vector<sess::WatchedSession> watched = {
      {"sh", "shell"}, {"gone", "codex"}, {"agent", "claude-code"}, {"loose", ""}};
  EXPECT_EQ(watched, roster.watched());
}

TEST_F(SessionRosterTest, OnlyAChangeOfTheListIsShown) {
  list({pane("a", "$1"), pane("b", "$2")});
  ASSERT_EQ(1u, shown.size());
  list({pane("a", "$1"), pane("b", "$2")});
  EXPECT_EQ(1u, shown.size());
  decide("a", SessionStatus::WORKING);
  decide("a", SessionStatus::WORKING);
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ(SessionStatus::WORKING, shown.back()[0].status);
  // The rows read the owner only when it says so, or with a query.
  decided["b"] = SessionStatus::WAITING;
  EXPECT_EQ(SessionStatus::UNKNOWN, roster.status_of("b"));
  list({pane("a", "$1"), pane("b", "$2")});
  EXPECT_EQ(SessionStatus::WAITING, roster.status_of("b"));
  ASSERT_EQ(3u, shown.size());
  // Once the owner has forgotten a session, its row shows the record's again.
  list({pane("b", "$2")});
  EXPECT_EQ((Names{"b"}), names());
  decided.erase("a");
  list({pane("a", "$1"), pane("b", "$2")});
  EXPECT_EQ(SessionStatus::UNKNOWN, roster.status_of("a"));
}

TEST_F(SessionRosterTest, ARenameOutsideTheDashboardIsFollowedByTheTmuxSession) {
  remember("old", "claude-code");
  list({pane("old", "$1"), pane("other", "$2")});
  decide("old", SessionStatus::WAITING);
  list({pane("new", "$1"), pane("other", "$2")});
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"old", "new"}}), renames);
  EXPECT_EQ(SessionStatus::WAITING, roster.status_of("new"));

  // Not a rename: the old name is still live, or the session was replaced.
  renames.clear();
  list({pane("new", "$1"), pane("other", "$2"), pane("copy", "$1")});
  list({pane("new", "$1"), pane("other", "$7")});
  EXPECT_TRUE(renames.empty());
}

// A rename outside is announced on the whole new listing: its subscribers
// (the view last) see the roster as it is once the query is applied, with the
// sessions that came and went in the same query, in the saved order.
TEST_F(SessionRosterTest, ARenameOutsideIsAnnouncedOnceTheListingIsTakenIn) {
  remember("old", "claude-code");
  remember("sh", "shell");
  store.set_order({"old", "sh", "fresh"});
  list({pane("old", "$1"), pane("sh", "$2"), pane("gone", "$3")});
  decide("old", SessionStatus::WAITING);
  struct Seen {
    Names rows;
    std::vector<SessionStatus> statuses;
    Names live;
    bool operator==(const Seen&) const = default;
  };
  const auto seen_now = [&] {
    Seen s;
    for (const auto& row : roster.sessions()) {
      s.rows.push_back(row.name);
      s.statuses.push_back(row.status);
    }
    for (const char* name : {"old", "new", "sh", "gone", "fresh"})
      if (roster.live(name)) s.live.push_back(name);
    return s;
  };
  std::optional<Seen> at_rename;
  // The record moves as the dashboard moves it.
  lifecycle.subscribe(SessionLifecycle::Stage::state, [&](const SessionEvent& event) {
    if (auto* e = std::get_if<SessionRenamed>(&event)) store.rename(e->from, e->to, e->tmux_session);
  });
  lifecycle.subscribe(SessionLifecycle::Stage::view, [&](const SessionEvent& event) {
    if (std::holds_alternative<SessionRenamed>(event)) at_rename = seen_now();
  });
  list({pane("new", "$1"), pane("sh", "$2"), pane("fresh", "$4")});
  ASSERT_EQ((std::vector<std::pair<std::string, std::string>>{{"old", "new"}}), renames);
  ASSERT_TRUE(at_rename);
  const Seen after = seen_now();
  EXPECT_EQ((Names{"new", "sh", "fresh"}), after.rows);
  EXPECT_EQ(SessionStatus::WAITING, after.statuses[0]);
  EXPECT_EQ(after.rows, at_rename->rows);
  EXPECT_EQ(after.statuses, at_rename->statuses);
  EXPECT_EQ(after.live, at_rename->live);
}

TEST_F(SessionRosterTest, ARenameWhileNoDashboardRanIsFoundThroughTheRecord) {
  remember("old", "claude-code");
  store.bind("old", pane("old", "$4").session_key());
  list({pane("new", "$4")});
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"old", "new"}}), renames);
  EXPECT_TRUE(roster.live("new"));
  EXPECT_EQ("quorvel-new", roster.pane("new")->managed_name);
}

// Ended: live before and not now (its record keeps a stopped row), or a row
// that left the list without a rename (its record removed elsewhere).
TEST_F(SessionRosterTest, SessionsThatEndOrLeaveTheListAreAnnouncedOnce) {
  remember("kept", "claude-code");
  remember("dropped", "codex");
  list({pane("kept", "$1"), pane("loose", "$2"), pane("moved", "$3"), pane("stays", "$4")});
  ASSERT_TRUE(ended.empty());
  list({pane("kept2", "$3"), pane("stays", "$4")});  // "moved" renamed: no end
  EXPECT_EQ((Names{"kept", "loose"}), ended);
  EXPECT_TRUE(roster.listed("kept"));  // stopped, still shown
  ended.clear();
  store.forget("dropped");  // as another dashboard would
  list({pane("kept2", "$3"), pane("stays", "$4")});
  EXPECT_EQ((Names{"dropped"}), ended);
  ended.clear();
  list({pane("kept2", "$3"), pane("stays", "$4")});
  EXPECT_TRUE(ended.empty());
}

TEST_F(SessionRosterTest, RenameRemoveReorderAndTheSessionAwaited) {
  list({pane("a", "$1"), pane("b", "$2"), pane("c", "$3")});
  // The order is the store's: the rows follow it, the list moving them
  // once (nothing shown anew).
  store.set_order({"c", "a"});
  const std::size_t shows = shown.size();
  roster.follow_order();
  EXPECT_EQ((Names{"c", "a", "b"}), names());
  EXPECT_EQ((std::vector<Names>{{"c", "a", "b"}}), reordered);
  roster.follow_order();  // nothing moved: nothing to move
  EXPECT_EQ(1u, reordered.size());
  EXPECT_EQ(shows, shown.size());

  lifecycle.announce(SessionCreated{{"n", "/tmp", "shell"}, true});
  EXPECT_FALSE(roster.take_arrived());                // not listed yet
  lifecycle.announce(SessionRenamed{"n", "m", {}});  // renamed before it showed
  list({pane("a", "$1"), pane("b", "$2"), pane("c", "$3"), pane("m", "$5")});
  EXPECT_EQ("m", roster.take_arrived());
  EXPECT_FALSE(roster.take_arrived());  // once

  decide("a", SessionStatus::WORKING);
  lifecycle.announce(SessionRenamed{"a", "c", {}});  // what bore the new name has gone
  EXPECT_EQ((Names{"c", "b", "m"}), names());
  EXPECT_EQ(SessionStatus::WORKING, roster.status_of("c"));
  EXPECT_EQ("%1", roster.pane_id("c"));
  lifecycle.announce(SessionForgotten{"b"});
  EXPECT_EQ((Names{"c", "m"}), names());
  EXPECT_FALSE(roster.live("b"));
  EXPECT_EQ((Names{"c", "m"}), [&] {
    Names out;
    for (const auto& row : shown.back()) out.push_back(row.name);
    return out;
  }());
}

}  // namespace
}  // namespace quorvel::tui::app
