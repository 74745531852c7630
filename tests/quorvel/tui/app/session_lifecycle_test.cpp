// A session's life reaches every owner of per-session state: the list, the
// preview feed and the output watch, the supervisor, Interactive Mode and
// the store's records. The announcements themselves, then the dashboard on a
// real tmux server on a private socket, with its worker threads (the output
// watch among them) and a real session renamed and killed.
#include "quorvel/tui/app/session_lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"
#include "support/dashboard_app.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"
#include "termui/event/events.hpp"

namespace quorvel::tui::app {
namespace {

namespace tmux = core::tmux;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;
using Stage = SessionLifecycle::Stage;

std::string name_of(const SessionEvent& event) {
  return std::visit(OnSession{
                        [](const SessionCreated& e) { return e.launch.name; },
                        [](const SessionRenamed& e) { return e.from + ">" + e.to; },
                        [](const SessionStopped& e) { return e.name; },
                        [](const SessionEnded& e) { return e.name; },
                        [](const SessionForgotten& e) { return e.name; },
                    },
                    event);
}

// Stage order whatever the order of subscribing; within a stage, the order
// of subscribing; an event announced by a subscriber reaches everyone once
// the outer one has, so no subscriber sees the outer one after it.
TEST(SessionLifecycleTest, StagesRunInOrderAndANestedAnnouncementWaitsForTheOuterOne) {
  SessionLifecycle lifecycle;
  std::vector<std::string> seen;
  const auto record = [&](std::string who) {
    return [&seen, who](const SessionEvent& e) { seen.push_back(who + ":" + name_of(e)); };
  };
  lifecycle.subscribe(Stage::view, record("view"));
  lifecycle.subscribe(Stage::state, [&](const SessionEvent& e) {
    seen.push_back("state1:" + name_of(e));
    if (std::holds_alternative<SessionStopped>(e)) lifecycle.announce(SessionForgotten{"b"});
  });
  lifecycle.subscribe(Stage::keyboard, record("keyboard"));
  lifecycle.subscribe(Stage::state, record("state2"));

  lifecycle.announce(SessionRenamed{"a", "c", {}});
  EXPECT_EQ((std::vector<std::string>{"keyboard:a>c", "state1:a>c", "state2:a>c", "view:a>c"}), seen);
  seen.clear();
  lifecycle.announce(SessionStopped{"b"});
  EXPECT_EQ((std::vector<std::string>{"keyboard:b", "state1:b", "state2:b", "view:b", "keyboard:b",
                                      "state1:b", "state2:b", "view:b"}),
            seen);
}

class SessionLifecycleAppTest : public ::testing::Test {
 protected:
  SessionLifecycleAppTest() { setenv("SHELL", "/bin/sh", 1); }

  // Workers on, the timers too far apart to run: the test drives listings.
  AppOptions options() const {
    AppOptions o;
    o.store_path = tmux.dir() / "sessions.json";
    o.list_interval = 1000.0;
    o.poll_interval = 1000.0;
    return o;
  }

  void remember(const std::string& name) const {
    core::session::SessionStore store(*options().store_path);
    store.load();
    store.remember_launch({name, tmux.dir().string(), "claude-code"});
  }

  // Sorted: a renamed session keeps its place in the user's order.
  static std::vector<std::string> names(QuorvelApp& app) {
    std::vector<std::string> out;
    for (const auto& s : app.roster().sessions()) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Ctrl-]: the "session ended" notice gives the keyboard back.
  static void take_keyboard_back(QuorvelApp& app, termui::Pilot& pilot) {
    app.post_driver_event(std::make_shared<termui::events::Key>("ctrl+right_square_bracket", "\x1d", true));
    pilot.pause();
    EXPECT_FALSE(app.modal_open());
  }

  static std::vector<std::string> connections(QuorvelApp& app) {
    std::vector<std::string> out;
    for (const auto& [name, conn] : app.interactive_mode().pool().conns()) out.push_back(name);
    return out;
  }

  static bool shown(QuorvelApp& app, termui::Pilot& pilot, const std::string& text) {
    return wait_until([&] {
      pilot.pause(0.02);
      return app.preview().last_content().find(text) != std::string::npos;
    });
  }

  TmuxServer tmux;
};

// Renamed by the dashboard or outside it: the row, the record, autopilot, the
// selection, the preview's captures and the output watch all follow the new
// name; Interactive Mode follows a rename of its own and is lost to one made
// outside.
TEST_F(SessionLifecycleAppTest, ARenameReachesEveryOwner) {
  struct Case {
    const char* how;
    std::function<void(QuorvelApp&, TmuxServer&)> rename;
    bool typed_into_after;
  };
  const std::vector<Case> cases = {
      {"by the dashboard",
       [](QuorvelApp& app, TmuxServer&) { ASSERT_TRUE(app.rename_session("one", "uno")); }, true},
      {"outside",
       [](QuorvelApp& app, TmuxServer& t) {
         t.check({"rename-session", "-t", "=quorvel-one", "quorvel-uno"});
         app.roster().refresh_now();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    for (const std::string& s : tmux.session_names()) tmux.check({"kill-session", "-t", "=" + s});
    std::filesystem::remove(*options().store_path);
    remember("one");
    tmux::create_session("one", "cat");
    tmux::create_session("two", "cat");
    QuorvelApp app(options());
    termui::Pilot pilot(app, {120, 30});
    ASSERT_TRUE(wait_until([&] {
      pilot.pause(0.02);
      return names(app) == std::vector<std::string>{"one", "two"};
    }));
    app.session_list().select("one");
    pilot.pause();
    ASSERT_TRUE(wait_until([&] {
      pilot.pause(0.02);
      return app.preview().has_session() && app.feed().captures_started() > 0;
    }));
    app.supervisor().monitor().set_autopilot("one", true);
    ASSERT_TRUE(quorvel::testing::enter_interactive_now(app, pilot));

    c.rename(app, tmux);
    ASSERT_TRUE(wait_until([&] {
      pilot.pause(0.02);
      return !app.actions().pending() && names(app) == std::vector<std::string>{"two", "uno"};
    }));
    // Store: the record moved, tool and all.
    ASSERT_TRUE(app.store().record("uno"));
    EXPECT_EQ(app.store().record("uno")->tool, "claude-code");
    EXPECT_FALSE(app.store().record("one"));
    // Supervisor: autopilot went with it.
    EXPECT_TRUE(app.supervisor().monitor().autopilot("uno"));
    EXPECT_FALSE(app.supervisor().monitor().autopilot("one"));
    // Selection and feed.
    EXPECT_EQ(app.session_list().selected_session.get(), std::optional<std::string>("uno"));
    EXPECT_EQ(app.feed().selected(), std::optional<std::string>("uno"));
    // Interactive Mode: the old name's connection is gone.
    EXPECT_EQ(app.interactive(), c.typed_into_after);
    EXPECT_EQ(app.session_ended_shown(), !c.typed_into_after);
    if (c.typed_into_after) {
      EXPECT_EQ(app.interactive_mode().session(), std::optional<std::string>("uno"));
      EXPECT_EQ(connections(app), std::vector<std::string>{"uno"});
      app._on_exit_interactive();
    } else {
      EXPECT_TRUE(connections(app).empty());
      take_keyboard_back(app, pilot);
    }
    pilot.pause();
    // The output watch reports the renamed session's output under its new
    // name (the timers never run: only the watch can bring it).
    // Output in the moment before the watch's resume reaches tmux is not
    // reported (the poll would bring it): output after it is.
    bool seen = false;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      const std::string text = "after-the-rename-" + std::to_string(attempt);
      tmux.check({"send-keys", "-t", "=quorvel-uno:", "-l", text});
      seen = wait_until([&] {
        pilot.pause(0.02);
        return app.preview().last_content().find(text) != std::string::npos;
      }, 3.0);
    }
    EXPECT_TRUE(seen);
  }
}

// A real session killed while typed into: Interactive Mode is lost and its
// connection closed, the record keeps a stopped row (still selected), the
// supervisor keeps its record's autopilot; a session without a record loses
// its row and the selection.
TEST_F(SessionLifecycleAppTest, AnEndReachesEveryOwner) {
  remember("kept");
  tmux::create_session("kept", "cat");
  tmux::create_session("loose", "cat");
  QuorvelApp app(options());
  termui::Pilot pilot(app, {120, 30});
  ASSERT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return names(app) == std::vector<std::string>{"kept", "loose"};
  }));
  app.session_list().select("kept");
  pilot.pause();
  ASSERT_TRUE(quorvel::testing::enter_interactive_now(app, pilot));
  ASSERT_EQ(connections(app), std::vector<std::string>{"kept"});

  tmux.check({"kill-session", "-t", "=quorvel-kept"});
  app.roster().refresh_now();
  pilot.pause();
  EXPECT_FALSE(app.interactive());
  EXPECT_FALSE(app._raw_bypass.load());
  EXPECT_TRUE(app.session_ended_shown());
  EXPECT_TRUE(connections(app).empty());
  EXPECT_EQ(names(app), (std::vector<std::string>{"kept", "loose"}));
  EXPECT_EQ(app.roster().status_of("kept"), SessionStatus::STOPPED);
  EXPECT_TRUE(app.store().record("kept"));
  EXPECT_EQ(app.feed().selected(), std::optional<std::string>("kept"));
  take_keyboard_back(app, pilot);

  app.session_list().select("loose");
  pilot.pause();
  ASSERT_EQ(app.feed().selected(), std::optional<std::string>("loose"));
  tmux.check({"kill-session", "-t", "=quorvel-loose"});
  app.roster().refresh_now();
  pilot.pause();
  EXPECT_EQ(names(app), std::vector<std::string>{"kept"});
  EXPECT_EQ(app.session_list().selected_session.get(), std::nullopt);
  EXPECT_EQ(app.feed().selected(), std::nullopt);
  EXPECT_FALSE(app.preview().has_session());
}

// A session that ends while typed into reads the same, whether the dead
// attach client (the preview's poll) or the next listing sees it first, and
// the user is told once.
TEST_F(SessionLifecycleAppTest, AnEndReadsTheSameWhoeverSeesItFirst) {
  for (const bool poll_first : {true, false}) {
    SCOPED_TRACE(poll_first ? "the poll sees it first" : "the listing sees it first");
    const std::string name = poll_first ? "polled" : "listed";
    remember(name);
    tmux::create_session(name, "cat");
    QuorvelApp app(options());
    termui::Pilot pilot(app, {120, 30});
    ASSERT_TRUE(wait_until([&] {
      pilot.pause(0.02);
      return app.roster().listed(name);
    }));
    app.session_list().select(name);
    pilot.pause();
    ASSERT_TRUE(quorvel::testing::enter_interactive_now(app, pilot));

    tmux.check({"kill-session", "-t", "=quorvel-" + name});
    if (poll_first) {
      ASSERT_TRUE(wait_until([&] { return !app.interactive_mode().live(name); }));
      app.poll_preview();
      pilot.pause();
    }
    app.roster().refresh_now();
    pilot.pause();
    app.poll_preview();
    pilot.pause();
    EXPECT_FALSE(app.interactive());
    EXPECT_TRUE(app.session_ended_shown());
    EXPECT_TRUE(connections(app).empty());
    std::vector<std::string> told;
    for (const auto& toast : pilot.toasts())
      if (toast.message.find(name) != std::string::npos) told.push_back(toast.message);
    EXPECT_EQ(told, std::vector<std::string>{"Session '" + name + "' ended"});
    take_keyboard_back(app, pilot);
  }
}

// A session made to be selected is selected as soon as a listing shows it,
// also when that listing came before tmux's answer reached the interface
// (the next listing would move the selection under a user who moved on).
TEST_F(SessionLifecycleAppTest, ASessionMadeIsSelectedOnceListedWhicheverComesFirst) {
  for (const bool listed_first : {true, false}) {
    SCOPED_TRACE(listed_first ? "listed before the answer" : "listed after it");
    remember("made");
    QuorvelApp app(options());
    termui::Pilot pilot(app, {120, 30});
    if (listed_first) {
      tmux::create_session("made", "cat");
      ASSERT_TRUE(wait_until([&] {
        app.roster().refresh_now();
        pilot.pause(0.02);
        return app.roster().live("made");
      }));
    }
    app.lifecycle().announce(SessionCreated{{"made", tmux.dir().string(), "shell"}, true});
    pilot.pause();
    if (!listed_first) {
      EXPECT_EQ(app.session_list().selected_session.get(), std::nullopt);
      tmux::create_session("made", "cat");
      ASSERT_TRUE(wait_until([&] {
        app.roster().refresh_now();
        pilot.pause(0.02);
        return app.roster().live("made");
      }));
    }
    EXPECT_EQ(app.session_list().selected_session.get(), std::optional<std::string>("made"));
    EXPECT_EQ(app.feed().selected(), std::optional<std::string>("made"));
    tmux.check({"kill-session", "-t", "=quorvel-made"});
  }
}

}  // namespace
}  // namespace quorvel::tui::app
