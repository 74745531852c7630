// Status detection in the dashboard, against stand-in agents on a private
// tmux server: statuses in the list, the permission bar, the answer keys,
// Ctrl-P autopilot, alerts for sessions not on screen, and a stopped session
// kept in the list and started again with s.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"
#include "support/fake_exec.hpp"
#include "support/recorded_events.hpp"
#include "support/stand_in_agent.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::app {
namespace {

namespace cs = core::session;
using quorvel::testing::StandInAgent;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() { setenv("SHELL", "/bin/sh", 1); }

  AppOptions options() const {
    AppOptions o;
    o.store_path = tmux.dir() / "sessions.json";
    o.start_workers = false;
    return o;
  }
  // Records the launches the dashboard would have made.
  void remember(const std::string& name, const std::string& tool) const {
    cs::SessionStore store(*options().store_path);
    store.load();
    store.remember_launch({name, tmux.dir().string(), tool});
  }

  struct Running {
    explicit Running(AppOptions o) : app(std::move(o)), pilot(app, {140, 30}) {
      app.supervisor().set_notifier([this](const cs::Alert& a) { alerts.push_back(a); });
      round();
    }
    // One pane query and its detection round.
    void round() {
      app.roster().refresh_now();
      pilot.pause();
    }
    bool until_status(const std::string& name, SessionStatus status) {
      return wait_until([&] {
        round();
        return app.roster().status_of(name) == status;
      });
    }
    void select(const std::string& name) {
      app.session_list().select(name);
      app.select_session(name);
      pilot.pause();
    }
    void select_home() {
      app.select_session(std::nullopt);
      pilot.pause();
    }
    std::string bar() const {
      return app.preview().query_one<termui::Static>("#permission-bar").text().plain();
    }
    bool bar_shown() const { return app.preview().query_one<termui::Static>("#permission-bar").has_class("visible"); }
    std::string last_toast() const {
      auto t = pilot.toasts();
      return t.empty() ? "" : t.back().message;
    }
    QuorvelApp app;
    termui::Pilot pilot;
    std::vector<cs::Alert> alerts;
  };

  TmuxServer tmux;
};

TEST_F(SupervisionTest, AnswerKeysReachTheSelectedWaitingSessionOnly) {
  remember("a", "claude-code");
  remember("b", "codex");
  StandInAgent a(tmux.dir(), "a", "claude-code");
  StandInAgent b(tmux.dir(), "b", "codex");
  Running r(options());
  r.select("a");
  ASSERT_TRUE(a.show("idle"));
  ASSERT_TRUE(b.show("permission"));
  ASSERT_TRUE(r.until_status("b", SessionStatus::WAITING));
  ASSERT_TRUE(r.until_status("a", SessionStatus::IDLE));
  // Not waiting: nothing sent.
  r.pilot.press("a");
  EXPECT_TRUE(contains(r.last_toast(), "not waiting")) << r.last_toast();
  EXPECT_FALSE(r.bar_shown());
  // b waits while a is on screen: an alert for b.
  ASSERT_FALSE(r.alerts.empty());
  EXPECT_EQ(r.alerts.back(),
            (cs::Alert{"b", cs::AlertKind::WAITING, "Would you like to run the following command?"}));

  r.select("b");
  EXPECT_TRUE(r.bar_shown());
  EXPECT_EQ(r.bar(), "\u26a0 Would you like to run the following command?\n  [a] Allow  [d] Deny  [1-3] Select");
  r.pilot.press("d");
  ASSERT_TRUE(wait_until([&] { return b.keys() == "33\n"; })) << b.keys();
  EXPECT_EQ(a.keys(), "");
  EXPECT_EQ(r.app.roster().status_of("b"), SessionStatus::WORKING);
  EXPECT_FALSE(r.bar_shown());

  ASSERT_TRUE(a.show("menu"));
  r.select("a");
  ASSERT_TRUE(r.until_status("a", SessionStatus::WAITING));
  // A question: its choices' digits only, nothing to allow or deny.
  EXPECT_EQ(r.bar(), "\u26a0 Which database should the service use?\n  [1-3] Select");
  r.pilot.press("7");  // no such choice
  EXPECT_TRUE(contains(r.last_toast(), "no choice 7")) << r.last_toast();
  r.pilot.press("2");
  ASSERT_TRUE(wait_until([&] { return a.keys() == "32\n"; })) << a.keys();
  EXPECT_EQ(b.keys(), "33\n");

  // Only a "Yes" beyond this action: a names it and asks for its digit.
  ASSERT_TRUE(a.show("standing"));
  ASSERT_TRUE(r.until_status("a", SessionStatus::WAITING));
  EXPECT_EQ(r.bar(), "\u26a0 Do you want to create notes.md?\n  [a] Allow  [d] Deny  [1-2] Select");
  r.pilot.press("a");
  EXPECT_TRUE(wait_until([&] {
    r.pilot.pause();
    return contains(r.last_toast(), "press 1 to take it");
  })) << r.last_toast();
  EXPECT_EQ(a.keys(), "32\n");
  r.pilot.press("2");
  ASSERT_TRUE(wait_until([&] { return a.keys() == "32\n32\n"; })) << a.keys();

  // A free-text question: the bar says so, and the keys send nothing.
  ASSERT_TRUE(a.show("question"));
  ASSERT_TRUE(r.until_status("a", SessionStatus::WAITING));
  EXPECT_EQ(r.bar(), "\u26a0 Which one should I change?\n  Waiting for your input");
  r.pilot.press("a");
  EXPECT_TRUE(contains(r.last_toast(), "Interactive Mode")) << r.last_toast();
  // The one on screen raises no alert.
  for (const auto& al : r.alerts) EXPECT_NE(al.session, "a");
}

// The bar shows what the selected session waits for, and nothing else,
// whatever was shown before: through Home and back, between two sessions
// waiting on the same question, to one that does not wait, and as the
// session's prompt changes and ends; rounds that change nothing keep it.
TEST_F(SupervisionTest, ThePermissionBarShowsWhatTheSelectedSessionWaitsFor) {
  for (const char* n : {"a", "b", "c"}) remember(n, "claude-code");
  StandInAgent a(tmux.dir(), "a", "claude-code");
  StandInAgent b(tmux.dir(), "b", "claude-code");
  StandInAgent c(tmux.dir(), "c", "claude-code");
  Running r(options());
  ASSERT_TRUE(a.show("permission"));
  ASSERT_TRUE(b.show("permission"));
  ASSERT_TRUE(c.show("idle"));
  ASSERT_TRUE(r.until_status("a", SessionStatus::WAITING));
  ASSERT_TRUE(r.until_status("b", SessionStatus::WAITING));
  ASSERT_TRUE(r.until_status("c", SessionStatus::IDLE));
  const std::string permission = "\u26a0 Do you want to proceed?\n  [a] Allow  [d] Deny  [1-3] Select";
  const struct {
    const char* what;
    std::function<void()> act;
    std::string bar;  // "" for none
  } steps[] = {
      {"a selected", [&] { r.select("a"); }, permission},
      {"rounds that change nothing", [&] { for (int i = 0; i < 3; ++i) r.round(); }, permission},
      {"Home", [&] { r.select_home(); }, ""},
      {"a again", [&] { r.select("a"); }, permission},
      {"c, which does not wait", [&] { r.select("c"); }, ""},
      {"b, on the same question", [&] { r.select("b"); }, permission},
      {"a, on the same question", [&] { r.select("a"); }, permission},
      {"a denied, then asking from a menu",
       [&] {
         r.pilot.press("d");
         ASSERT_TRUE(wait_until([&] { return a.keys() == "33\n"; })) << a.keys();
         ASSERT_TRUE(a.show("menu"));
         ASSERT_TRUE(wait_until([&] {
           r.round();
           return contains(r.bar(), "Which database");
         }));
       },
       "\u26a0 Which database should the service use?\n  [1-3] Select"},
      {"a answered, then idle", [&] {
         r.pilot.press("1");
         ASSERT_TRUE(wait_until([&] { return a.keys() == "33\n31\n"; })) << a.keys();
         ASSERT_TRUE(a.show("idle"));
         ASSERT_TRUE(r.until_status("a", SessionStatus::IDLE));
       }, ""},
      {"b, still waiting", [&] { r.select("b"); }, permission},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(r.bar_shown(), !step.bar.empty());
    EXPECT_EQ(r.bar(), step.bar);
    // On screen too: the bar's two rows at the foot of the preview.
    const std::string first = step.bar.substr(0, step.bar.find('\n'));
    const auto rows = r.pilot.rows();
    EXPECT_EQ(!step.bar.empty(), std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
                return contains(row, first.empty() ? "\u26a0" : first);
              }));
  }
}

TEST_F(SupervisionTest, CtrlPTogglesAutopilotWhichApprovesPermissionsOnly) {
  remember("p", "claude-code");
  StandInAgent p(tmux.dir(), "p", "claude-code");
  Running r(options());
  r.select("p");
  ASSERT_TRUE(p.show("idle"));
  ASSERT_TRUE(r.until_status("p", SessionStatus::IDLE));
  r.pilot.press("ctrl+p");
  EXPECT_EQ(r.app.roster().status_of("p"), SessionStatus::AUTO);
  EXPECT_EQ(r.last_toast(), "Autopilot on for 'p'");

  ASSERT_TRUE(p.show("permission"));
  ASSERT_TRUE(wait_until([&] {
    r.round();
    return p.keys() == "31\n";
  })) << p.keys();
  // The agent goes on after the answer. (A prompt that stayed would be the
  // user's to answer: autopilot answers each one once.)
  ASSERT_TRUE(p.show("busy"));
  EXPECT_TRUE(r.until_status("p", SessionStatus::AUTO));

  ASSERT_TRUE(p.show("menu"));
  ASSERT_TRUE(r.until_status("p", SessionStatus::WAITING));
  for (int i = 0; i < 3; ++i) r.round();
  EXPECT_EQ(p.keys(), "31\n");
  EXPECT_TRUE(r.bar_shown());

  // The driver's Ctrl-P (Interactive Mode) runs the same toggle.
  r.app._on_toggle_pilot();
  r.pilot.pause();
  EXPECT_EQ(r.last_toast(), "Autopilot off for 'p'");
  EXPECT_FALSE(r.app.supervisor().monitor().autopilot("p"));

  // Stopping the session takes its autopilot with it: a new session of this
  // name, made before the next round, must not find it on.
  r.pilot.press("ctrl+p");
  ASSERT_TRUE(r.app.supervisor().monitor().autopilot("p"));
  ASSERT_TRUE(r.app.commands().stop("p"));
  EXPECT_FALSE(r.app.supervisor().monitor().autopilot("p"));
}

TEST_F(SupervisionTest, AutopilotNeverAnswersASessionOfUnknownTool) {
  // No launch record: a prompt-like screen may be anything, a shell script's output included.
  StandInAgent g(tmux.dir(), "g", "claude-code");
  Running r(options());
  r.select("g");
  ASSERT_TRUE(g.show("permission"));
  ASSERT_TRUE(r.until_status("g", SessionStatus::WAITING));
  r.pilot.press("ctrl+p");
  EXPECT_TRUE(contains(r.last_toast(), "no launch record")) << r.last_toast();
  EXPECT_FALSE(r.app.supervisor().monitor().autopilot("g"));
  // Nor when autopilot is on for it all the same.
  r.app.supervisor().monitor().set_autopilot("g", true);
  for (int i = 0; i < 3; ++i) r.round();
  EXPECT_EQ(r.app.supervisor().monitor().view("g")->detected, SessionStatus::WAITING);
  EXPECT_EQ(g.keys(), "");
}

TEST_F(SupervisionTest, AStoppedSessionStaysListedAndSStartsItAgain) {
  testsupport::TempDir runs;
  testsupport::ScopedEnv debug{"QUORVEL_DEBUG", "1"};
  testsupport::ScopedEnv debug_dir{"QUORVEL_DEBUG_DIR", runs.path().string()};
  quorvel::observability::shutdown_recorder();

  remember("s", "claude-code");
  StandInAgent s(tmux.dir(), "s", "claude-code");
  // What "claude" starts when the session is launched again.
  testsupport::FakeExec fakes;
  fakes.add("claude", "exec " + s.command() + "\n");

  Running r(options());
  r.select("s");
  ASSERT_TRUE(s.show("busy"));
  ASSERT_TRUE(r.until_status("s", SessionStatus::WORKING));
  ASSERT_TRUE(s.show("exit"));
  ASSERT_TRUE(r.until_status("s", SessionStatus::STOPPED));
  EXPECT_EQ(r.app.session_list().names(), std::vector<std::string>{"s"});
  EXPECT_TRUE(contains(r.app.preview().last_content(), "Press s to start it again"));

  r.pilot.press("s");
  EXPECT_TRUE(wait_until([&] { return tmux.session_names() == std::vector<std::string>{"quorvel-s"}; }));
  EXPECT_EQ(r.app.roster().status_of("s"), SessionStatus::WORKING);
  ASSERT_TRUE(s.show("idle"));
  ASSERT_TRUE(r.until_status("s", SessionStatus::IDLE));
  // Running again: s is refused.
  r.pilot.press("s");
  EXPECT_TRUE(contains(r.last_toast(), "is running")) << r.last_toast();

  auto evs = testsupport::take_recorded_events(cs::STATUS_EVENT);
  std::vector<std::string> reasons;
  for (const auto& e : evs) reasons.push_back(e["reason"].get<std::string>());
  EXPECT_EQ(reasons, (std::vector<std::string>{"tool_started", "process_exited", "process_revived", "tool_idle"}));
  quorvel::observability::shutdown_recorder();

  // x removes a stopped row for good.
  ASSERT_TRUE(s.show("exit"));
  ASSERT_TRUE(r.until_status("s", SessionStatus::STOPPED));
  r.pilot.press("x");
  r.pilot.pause();
  r.pilot.click("#stop-yes-btn");
  r.round();
  EXPECT_TRUE(r.app.session_list().names().empty());
  EXPECT_EQ(r.app.store().record("s"), std::nullopt);
}

// Autopilot is consent for one running agent, never for a name: another agent
// under the name (made outside, or by s) is not answered on it.
TEST_F(SupervisionTest, AutopilotIsNotInheritedByTheNextAgentOfTheName) {
  remember("p1", "claude-code");
  auto p = std::make_unique<StandInAgent>(tmux.dir(), "p1", "claude-code");
  testsupport::FakeExec fakes;
  Running r(options());
  r.select("p1");
  ASSERT_TRUE(p->show("idle"));
  ASSERT_TRUE(r.until_status("p1", SessionStatus::IDLE));
  r.pilot.press("ctrl+p");
  ASSERT_EQ(r.app.roster().status_of("p1"), SessionStatus::AUTO);

  // Killed and made again from outside before the dashboard looked.
  ASSERT_TRUE(core::tmux::kill_session("p1"));
  std::filesystem::create_directories(tmux.dir() / "outside");
  p = std::make_unique<StandInAgent>(tmux.dir() / "outside", "p1", "claude-code");
  ASSERT_TRUE(p->show("permission"));
  ASSERT_TRUE(r.until_status("p1", SessionStatus::WAITING));
  for (int i = 0; i < 3; ++i) r.round();
  EXPECT_EQ(p->keys(), "");
  EXPECT_FALSE(r.app.supervisor().monitor().autopilot("p1"));
  EXPECT_TRUE(r.bar_shown());
  r.pilot.press("d");  // the user answers it
  ASSERT_TRUE(wait_until([&] { return p->keys() == "33\n"; })) << p->keys();

  // On again for this agent; its agent exits: off, and refused while none runs.
  ASSERT_TRUE(p->show("idle"));
  ASSERT_TRUE(r.until_status("p1", SessionStatus::IDLE));
  r.pilot.press("ctrl+p");
  ASSERT_TRUE(r.app.supervisor().monitor().autopilot("p1"));
  ASSERT_TRUE(p->show("exit"));
  ASSERT_TRUE(r.until_status("p1", SessionStatus::STOPPED));
  EXPECT_FALSE(r.app.supervisor().monitor().autopilot("p1"));
  r.pilot.press("ctrl+p");
  EXPECT_TRUE(contains(r.last_toast(), "has none")) << r.last_toast();
  EXPECT_FALSE(r.app.supervisor().monitor().autopilot("p1"));

  // s starts a new agent (the same stand-in again): it is asked like any other.
  fakes.add("claude", "exec " + p->command() + "\n");
  r.pilot.press("s");
  ASSERT_TRUE(core::tmux::session_exists("p1"));
  ASSERT_TRUE(p->show("permission"));
  ASSERT_TRUE(r.until_status("p1", SessionStatus::WAITING));
  for (int i = 0; i < 3; ++i) r.round();
  EXPECT_EQ(p->keys(), "33\n");
  EXPECT_FALSE(r.app.supervisor().monitor().autopilot("p1"));
}

// A rename made outside the dashboard is followed by tmux's session id: the
// row keeps its record, place, selection and autopilot, also across a restart
// of the dashboard, and s never starts a second agent beside the first.
TEST_F(SupervisionTest, ASessionRenamedOutsideKeepsItsRecordPlaceAndAutopilot) {
  remember("x", "shell");
  remember("dn", "claude-code");
  remember("y", "shell");
  core::tmux::create_session("x", "sleep 600");
  StandInAgent dn(tmux.dir(), "dn", "claude-code");
  core::tmux::create_session("y", "sleep 600");
  auto rename = [&](const std::string& from, const std::string& to) {
    tmux.check({"rename-session", "-t", "=" + from, to});
  };
  {
    Running r(options());
    EXPECT_EQ(r.app.session_list().names(), (std::vector<std::string>{"x", "dn", "y"}));
    r.select("dn");
    ASSERT_TRUE(dn.show("idle"));
    ASSERT_TRUE(r.until_status("dn", SessionStatus::IDLE));
    r.pilot.press("ctrl+p");
    ASSERT_EQ(r.app.roster().status_of("dn"), SessionStatus::AUTO);

    rename("quorvel-dn", "quorvel-dn-ext");
    dn.renamed("dn-ext");
    r.round();
    EXPECT_EQ(r.app.session_list().names(), (std::vector<std::string>{"x", "dn-ext", "y"}));
    EXPECT_EQ(r.app.feed().selected(), "dn-ext");
    EXPECT_EQ(r.app.store().record("dn"), std::nullopt);
    ASSERT_TRUE(r.app.store().record("dn-ext"));
    EXPECT_EQ(r.app.store().record("dn-ext")->tool, "claude-code");
    EXPECT_EQ(r.app.store().record("dn-ext")->working_dir, tmux.dir().string());
    EXPECT_EQ(r.app.roster().status_of("dn-ext"), SessionStatus::AUTO);
    ASSERT_TRUE(dn.show("permission"));
    ASSERT_TRUE(wait_until([&] {
      r.round();
      return dn.keys() == "31\n";
    })) << dn.keys();
  }

  // Renamed while no dashboard runs: its record tells its tmux session.
  rename("quorvel-dn-ext", "quorvel-dn-2");
  dn.renamed("dn-2");
  {
    Running r(options());
    EXPECT_EQ(r.app.session_list().names(), (std::vector<std::string>{"x", "dn-2", "y"}));
    ASSERT_TRUE(r.app.store().record("dn-2"));
    EXPECT_EQ(r.app.store().record("dn-2")->tool, "claude-code");

    // Out of the managed names: the row shows it stopped, but s starts no
    // second agent while the first still runs.
    testsupport::FakeExec fakes;
    fakes.add("claude", "exec sleep 600\n");
    rename("quorvel-dn-2", "elsewhere");
    r.select("dn-2");
    ASSERT_TRUE(r.until_status("dn-2", SessionStatus::STOPPED));
    r.pilot.press("s");
    EXPECT_TRUE(contains(r.last_toast(), "still runs, renamed to 'elsewhere'")) << r.last_toast();
    r.round();
    EXPECT_FALSE(core::tmux::session_exists("dn-2"));
    // Gone for good: s may start it again.
    tmux.check({"kill-session", "-t", "=elsewhere"});
    r.pilot.press("s");
    EXPECT_TRUE(core::tmux::session_exists("dn-2"));
  }
}

TEST_F(SupervisionTest, TmuxNotAnsweringTurnsStatusesUnknown) {
  remember("u", "codex");
  StandInAgent u(tmux.dir(), "u", "codex");
  Running r(options());
  ASSERT_TRUE(u.show("idle"));
  ASSERT_TRUE(r.until_status("u", SessionStatus::IDLE));
  r.app.apply_panes(std::nullopt);
  r.pilot.pause();
  r.app.apply_panes(std::nullopt);
  r.pilot.pause();
  EXPECT_EQ(r.app.roster().status_of("u"), SessionStatus::UNKNOWN);
  EXPECT_EQ(r.app.session_list().names(), std::vector<std::string>{"u"});
}

TEST_F(SupervisionTest, AFailedCaptureIsToldOnceWhileItLasts) {
  Running r(options());
  auto told = [&] {
    int n = 0;
    for (const auto& t : r.pilot.toasts()) n += contains(t.message, "did not answer the screen capture");
    return n;
  };
  cs::Round failed;
  failed.captured = 160;
  failed.capture_failed = true;
  for (int i = 0; i < 3; ++i) {
    r.app.supervisor().apply(failed);
    r.pilot.pause();
  }
  EXPECT_EQ(told(), 1);
  cs::Round quiet;  // nothing captured: says nothing either way
  r.app.supervisor().apply(quiet);
  r.app.supervisor().apply(failed);
  r.pilot.pause();
  EXPECT_EQ(told(), 1);
  cs::Round ok;
  ok.captured = 1;
  r.app.supervisor().apply(ok);
  r.app.supervisor().apply(failed);
  r.pilot.pause();
  EXPECT_EQ(told(), 2);
}

TEST_F(SupervisionTest, RoundsRunOnTheWorkerAndAutopilotAnswersFromThere) {
  remember("w", "codex");
  StandInAgent w(tmux.dir(), "w", "codex");
  AppOptions o = options();
  o.start_workers = true;
  o.list_interval = 0.05;
  QuorvelApp app(o);
  termui::Pilot pilot(app, {120, 30});
  ASSERT_TRUE(w.show("idle"));
  // A listed agent shows as idle before any round; autopilot waits for a
  // round that has judged its screen and found it running.
  ASSERT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    const auto view = app.supervisor().monitor().view("w");
    return view && view->running && view->settled && view->detected == SessionStatus::IDLE &&
           app.roster().status_of("w") == SessionStatus::IDLE;
  }));
  app.session_list().select("w");
  app.select_session("w");
  pilot.press("ctrl+p");
  EXPECT_EQ(app.roster().status_of("w"), SessionStatus::AUTO);
  ASSERT_TRUE(w.show("permission"));
  EXPECT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return w.keys() == "31\n";
  })) << w.keys();
  // A round between the answer and the agent's next screen may still see the
  // prompt; the one after it sees the agent working on.
  EXPECT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return app.roster().status_of("w") == SessionStatus::AUTO;
  }));
}

}  // namespace
}  // namespace quorvel::tui::app
