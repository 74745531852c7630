// The supervisor's rules: the monitor sees screens the test sets, the keys
// it would type are collected, the workers run inline or queue, and the
// session store is a real one in a temp folder. A restart is a real create
// on a private tmux server (the agents' programs are stand-ins on PATH). The
// same rules through the dashboard are its supervision tests.
#include "quorvel/tui/app/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_exec.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace quorvel::tui::app {
namespace {

namespace cs = core::session;
using cs::SessionStatus;
using termui::Severity;
using Said = std::vector<std::pair<std::string, Severity>>;

const std::string PERMISSION = "Do you want to proceed?\n❯ 1. Yes\n  2. No\nEsc to cancel\n";

cs::PaneInfo pane(const std::string& name, const std::string& id) {
  cs::PaneInfo p;
  p.name = name;
  p.managed_name = "quorvel-" + name;
  p.session_id = "$" + id;
  p.session_created = 100;
  p.pane_id = "%" + id;
  p.pid = 1000;
  p.activity = 1;  // as recent as every capture: each round captures again
  return p;
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    // What a restart starts in the new tmux session.
    agents.add("claude", "exec sleep 300\n");
    agents.add("codex", "exec sleep 300\n");
    roster.follow(lifecycle);
    lifecycle.subscribe(SessionLifecycle::Stage::state, [this](const SessionEvent& event) {
      if (const auto* made = std::get_if<SessionCreated>(&event))
        created.push_back({made->launch.name, made->launch.working_dir, made->launch.tool});
    });
    store.load();
    store.remember_launch({"x", "/tmp", "claude-code"});
    store.remember_launch({"sh", "/tmp", "shell"});
    panes = {pane("x", "1"), pane("sh", "2")};
    roster.apply(panes);
  }

  SessionRoster::Hooks roster_hooks() {
    return {.list = [this] { return std::optional(panes); },
            .background = [](SessionRoster::Task t) { t(); },
            .deliver = [](SessionRoster::Task t) { t(); },
            .listed = [this](const std::optional<SessionRoster::Panes>& p) { roster.apply(*p); },
            .show = [this](const std::vector<cs::SessionInfo>&) { ++shows; },
            .status = [this](const std::string& name) { return sup.status(name); }};
  }

  Supervisor::Hooks hooks() {
    return {
        .background =
            [this](Supervisor::Task t) {
              if (queue_rounds)
                queued.push_back(std::move(t));
              else
                t();
            },
        .deliver =
            [this](Supervisor::Task t, std::string_view) {
              if (queue_deliveries)
                delivered.push_back(std::move(t));
              else
                t();
            },
        .notify_background = [this](Supervisor::Task t) { notifications.push_back(std::move(t)); },
        .selected = [this] { return selected; },
        .typed_into = [this] { return typed_into; },
        .tell = [this](const std::string& m, Severity s) { said.emplace_back(m, s); },
        .sync_bar = [this] { ++bar_syncs; },
        .find = [this](const cs::SessionKey&) { return lookup; },
    };
  }

  // Two rounds on the same screens: the statuses settle.
  void rounds(const std::string& x_screen) {
    screens["%1"] = x_screen;
    screens["%2"] = "$ \n";
    sup.detect(panes);
    sup.detect(panes);
  }

  static void run_all(std::deque<Supervisor::Task>& tasks) {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }

  // x's status as its row shows it; the roster's answer agrees.
  SessionStatus row_of_x() const {
    for (const cs::SessionInfo& row : roster.sessions())
      if (row.name == "x") {
        EXPECT_EQ(row.status, roster.status_of("x"));
        return row.status;
      }
    ADD_FAILURE() << "x is not listed";
    return SessionStatus::UNKNOWN;
  }

  std::string last_said() const { return said.empty() ? "" : said.back().first; }

  // The actions run inline; each one asked for is noted as the footer
  // would show it.
  TmuxActions::Hooks action_hooks() {
    return {.background = [](TmuxActions::Task t) { t(); },
            .deliver = [](TmuxActions::Task t) { t(); },
            .set_timer = [](double, TmuxActions::Task) { return TmuxActions::Cancel(); },
            .tell = [this](const std::string& m, Severity s) { said.emplace_back(m, s); },
            .changed =
                [this] {
                  if (auto what = tmux_actions.pending()) actions.push_back(*what);
                }};
  }

  quorvel::testing::TmuxServer tmux;
  testsupport::FakeExec agents;
  testsupport::TempHome home;
  cs::SessionStore store{cs::SessionStore::default_path()};
  SessionRoster::Panes panes;
  SessionLifecycle lifecycle;
  SessionRoster roster{store, lifecycle, roster_hooks()};
  std::map<std::string, std::string> screens;
  std::vector<std::string> sent;
  std::shared_ptr<cs::SessionMonitor> monitor = std::make_shared<cs::SessionMonitor>(cs::SessionMonitor::Options{
      .capture =
          [this](const std::vector<std::string>& ids) {
            std::map<std::string, std::string> out;
            for (const auto& id : ids) out[id] = screens[id];
            return std::optional(out);
          },
      .send =
          [this](const std::string&, const std::string& key) {
            sent.push_back(key);
            return core::tmux::KeySendResult{true, "", 0.0, "tmux send-keys", {}};
          },
      .now = [] { return std::int64_t{0}; },
      .pane_of = [](const std::string&) { return std::optional<std::string>("%1"); },
  });
  std::optional<std::string> selected, typed_into;
  std::deque<Supervisor::Task> notifications;
  bool queue_rounds = false;  // the worker busy: its tasks wait in `queued`
  std::deque<Supervisor::Task> queued;
  bool queue_deliveries = false;  // the interface thread busy: what comes back waits in `delivered`
  std::deque<Supervisor::Task> delivered;
  Said said;
  int bar_syncs = 0;
  int shows = 0;  // the list shown again
  std::vector<widgets::dialogs::NewSessionRequest> created;
  std::vector<std::string> actions;
  cs::SessionLookup lookup{true, std::nullopt};
  TmuxActions tmux_actions{10.0, action_hooks()};
  SessionCommands commands{store, roster, lifecycle, tmux_actions,
                           [this](const std::string& m) { said.emplace_back(m, Severity::error); }};
  Supervisor sup{store, roster, tmux_actions, commands, monitor, hooks()};
};

TEST_F(SupervisorTest, ARoundSetsSettledStatusesAndAlertsOnlyAboutSessionsNotOnScreen) {
  std::vector<cs::Alert> alerts;
  sup.set_notifier([&](const cs::Alert& a) { alerts.push_back(a); });
  rounds("> \n");
  EXPECT_EQ(SessionStatus::IDLE, roster.status_of("x"));
  selected = "x";
  rounds(PERMISSION);
  EXPECT_EQ(SessionStatus::WAITING, roster.status_of("x"));
  EXPECT_TRUE(notifications.empty());  // x is on screen
  EXPECT_EQ(4, bar_syncs);

  selected = "sh";
  rounds("✻ Working (esc to interrupt)\n> \n");
  rounds(PERMISSION);
  ASSERT_EQ(1u, notifications.size());
  notifications.front()();
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ((cs::Alert{"x", cs::AlertKind::WAITING, "Do you want to proceed?"}), alerts[0]);
}

TEST_F(SupervisorTest, ARoundShowsTheListOnceForAllTheStatusesItSettles) {
  store.remember_launch({"y", "/tmp", "claude-code"});
  panes.push_back(pane("y", "3"));
  roster.apply(panes);
  const std::string working = "✻ Working (esc to interrupt)\n> \n";
  screens["%3"] = working;
  const int before = shows;
  rounds(working);
  ASSERT_EQ(SessionStatus::WORKING, roster.status_of("x"));
  ASSERT_EQ(SessionStatus::WORKING, roster.status_of("y"));
  EXPECT_EQ(1, shows - before);
}

TEST_F(SupervisorTest, AFailedCaptureIsSaidOnceWhileItLasts) {
  cs::Round failed, quiet, ok;
  failed.capture_failed = true;
  failed.captured = 1;
  ok.captured = 1;
  sup.apply(failed);
  sup.apply(failed);
  sup.apply(quiet);  // nothing captured: says nothing of recovery
  sup.apply(failed);
  EXPECT_EQ(1u, said.size());
  EXPECT_EQ(Severity::error, said.back().second);
  sup.apply(ok);
  sup.apply(failed);
  EXPECT_EQ(2u, said.size());
}

TEST_F(SupervisorTest, AnAnswerGoesOnlyToTheSelectedWaitingSession) {
  sup.answer(cs::Answer::allow());
  EXPECT_EQ("Select a session first", last_said());
  selected = "x";
  rounds("> \n");
  sup.answer(cs::Answer::allow());
  EXPECT_EQ("'x' is not waiting for an answer", last_said());
  rounds(PERMISSION);
  const int syncs = bar_syncs;
  sup.answer(cs::Answer::allow());
  EXPECT_EQ((std::vector<std::string>{"1"}), sent);
  EXPECT_EQ(syncs + 1, bar_syncs);
  EXPECT_EQ(SessionStatus::WORKING, roster.status_of("x"));
}

TEST_F(SupervisorTest, AutopilotIsForARunningAgentOfAKnownTool) {
  const auto toggled_on = [&](const std::string& name) { return monitor->autopilot(name); };
  selected = "x";
  sup.toggle_pilot();
  EXPECT_EQ("'x' is not watched yet; try again in a moment", last_said());
  selected = "loose";
  sup.toggle_pilot();
  EXPECT_EQ("Autopilot answers known agents; 'loose' has no launch record", last_said());
  selected = "sh";
  sup.toggle_pilot();
  EXPECT_EQ("Autopilot answers agents; 'sh' is a shell", last_said());
  // The session typed into comes before the selected one.
  rounds("> \n");
  typed_into = "x";
  sup.toggle_pilot();
  EXPECT_EQ("Autopilot on for 'x'", last_said());
  EXPECT_TRUE(toggled_on("x"));
  EXPECT_EQ(SessionStatus::AUTO, roster.status_of("x"));
  sup.toggle_pilot();
  EXPECT_FALSE(toggled_on("x"));
  // Its agent gone: no consent to give.
  panes = {pane("sh", "2")};
  roster.refresh_now();
  sup.detect(panes);
  sup.toggle_pilot();
  EXPECT_EQ("Autopilot answers a running agent; 'x' has none", last_said());
}

// A round runs on the worker while the user toggles autopilot: judged
// before the toggle, it arrives after it and must not undo what it showed.
TEST_F(SupervisorTest, ARoundJudgedBeforeAnAutopilotToggleDoesNotUndoIt) {
  selected = "x";
  rounds("> \n");
  for (const SessionStatus shown : {SessionStatus::AUTO, SessionStatus::IDLE}) {
    SCOPED_TRACE(cs::to_string(shown));
    const cs::Round judged_before = monitor->poll(panes, roster.watched());
    sup.toggle_pilot();
    ASSERT_EQ(shown, roster.status_of("x"));
    sup.apply(judged_before);
    EXPECT_EQ(shown, roster.status_of("x"));
    // The next round is the session's own again.
    sup.detect(panes);
    EXPECT_EQ(shown, roster.status_of("x"));
  }
}

// What x's row shows, and when, step by step: a status seen once is not
// shown yet (the record's is), one the user changes shows at once, and a
// round's shows when it reaches the interface thread.
TEST_F(SupervisorTest, WhatARowShowsAndWhen) {
  const std::string working = "✻ Working (esc to interrupt)\n> \n";
  screens["%2"] = "$ \n";
  typed_into = "x";
  selected = "x";
  struct Step {
    const char* what;
    std::function<void()> act;
    SessionStatus shown;
  };
  const Step steps[] = {
      {"nothing seen yet: the record's", [] {}, SessionStatus::IDLE},
      {"seen once: still the record's",
       [&] {
         screens["%1"] = working;
         sup.detect(panes);
       },
       SessionStatus::IDLE},
      {"autopilot on before it settled", [&] { sup.toggle_pilot(); }, SessionStatus::AUTO},
      {"and off again", [&] { sup.toggle_pilot(); }, SessionStatus::UNKNOWN},
      {"seen twice: the agent's", [&] { sup.detect(panes); }, SessionStatus::WORKING},
      {"a prompt judged, not yet back",
       [&] {
         queue_deliveries = true;
         screens["%1"] = PERMISSION;
         sup.detect(panes);
         sup.detect(panes);
       },
       SessionStatus::WORKING},
      {"the rounds back",
       [&] {
         queue_deliveries = false;
         run_all(delivered);
       },
       SessionStatus::WAITING},
      {"answered", [&] { sup.answer(cs::Answer::allow()); }, SessionStatus::WORKING},
      {"autopilot on", [&] { sup.toggle_pilot(); }, SessionStatus::AUTO},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(cs::to_string(step.shown), cs::to_string(row_of_x())) << step.what;
  }
}

// A restart made while a round is on its way back: the round, judged
// before it (x stopped), must not put STOPPED back on the restarted session.
TEST_F(SupervisorTest, ARoundJudgedBeforeARestartDoesNotUndoIt) {
  panes = {pane("sh", "2")};
  roster.refresh_now();
  rounds("");
  ASSERT_EQ(SessionStatus::STOPPED, row_of_x());
  selected = "x";
  queue_deliveries = true;
  sup.detect(panes);
  ASSERT_EQ(1u, delivered.size());
  queue_deliveries = false;
  sup.restart();
  ASSERT_EQ(1u, created.size()) << last_said();
  ASSERT_EQ(SessionStatus::WORKING, row_of_x());
  run_all(delivered);
  EXPECT_EQ("working", cs::to_string(row_of_x()));
}

TEST_F(SupervisorTest, ARestartStartsOnlyAStoppedSessionWhoseTmuxSessionIsGone) {
  sup.restart();
  EXPECT_EQ("Select a session first", last_said());
  selected = "x";
  sup.restart();
  EXPECT_EQ("'x' is running; s starts a stopped session again", last_said());
  EXPECT_TRUE(created.empty());

  panes = {pane("sh", "2")};
  roster.refresh_now();  // x's record is bound to its tmux session: a look-up first
  struct Case {
    const char* what;
    bool answered;
    const char* name;  // as tmux names it now; null: no such session
    std::string said;
    std::size_t created;
  };
  const Case cases[] = {
      {"tmux not answering", false, nullptr, "Could not ask tmux whether 'x' still runs; nothing started", 0},
      {"renamed outside", true, "quorvel-y", "'x' still runs, renamed to 'y' outside the dashboard; nothing started", 0},
      {"gone", true, nullptr, "", 1},
  };
  for (const Case& c : cases) {
    said.clear();
    actions.clear();
    lookup = cs::SessionLookup{c.answered, c.name ? std::optional<std::string>(c.name) : std::nullopt};
    sup.restart();
    EXPECT_EQ(c.said, last_said()) << c.what;
    EXPECT_EQ(c.created, created.size()) << c.what;
    ASSERT_FALSE(actions.empty()) << c.what;
    EXPECT_EQ("looking for 'x' in tmux", actions.front()) << c.what;
  }
  EXPECT_EQ((std::vector<std::string>{"looking for 'x' in tmux", "creating 'x'"}), actions);
  EXPECT_EQ((widgets::dialogs::NewSessionRequest{"x", "/tmp", "claude-code"}), created.back());
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"quorvel-x"});
  EXPECT_EQ(SessionStatus::WORKING, roster.status_of("x"));

  // Never bound to a tmux session: started at once. Without a record: nothing.
  store.remember_launch({"fresh", "/tmp", "codex"});
  selected = "fresh";
  actions.clear();
  sup.restart();
  EXPECT_EQ(2u, created.size());
  EXPECT_EQ(std::vector<std::string>{"creating 'fresh'"}, actions);
  roster.refresh_now();  // no round has watched it yet: the restart's status shows
  EXPECT_EQ(SessionStatus::WORKING, roster.status_of("fresh"));
  selected = "loose";
  monitor->update_status("loose", SessionStatus::STOPPED, cs::TransitionReason::PROCESS_EXITED);
  sup.restart();
  EXPECT_EQ("No launch record for 'loose'", last_said());
  EXPECT_EQ(2u, created.size());
}

}  // namespace
}  // namespace quorvel::tui::app

namespace quorvel::tui::app {
namespace {

// A round takes the list's names when it is posted and runs later on the
// worker: a rename made in the dashboard between the two keeps autopilot.
TEST_F(SupervisorTest, ARoundPostedBeforeARenameKeepsAutopilot) {
  sup.follow(lifecycle);
  rounds("> \n");
  typed_into = "x";
  sup.toggle_pilot();
  ASSERT_TRUE(monitor->autopilot("x"));
  queue_rounds = true;
  sup.detect(panes);
  sup.detect(panes);
  lifecycle.announce(SessionRenamed{"x", "y", panes[0].session_key()});
  store.rename("x", "y", panes[0].session_key());  // as the dashboard keeps its records
  ASSERT_EQ(2u, queued.size());
  while (!queued.empty()) {
    auto task = std::move(queued.front());
    queued.pop_front();
    task();
  }
  EXPECT_TRUE(monitor->autopilot("y"));
  // Its next prompt is answered for it.
  queue_rounds = false;
  for (auto& p : panes)
    if (p.name == "x") p.name = "y";
  roster.apply(panes);
  rounds(PERMISSION);
  EXPECT_EQ((std::vector<std::string>{"1"}), sent);
}

}  // namespace
}  // namespace quorvel::tui::app
