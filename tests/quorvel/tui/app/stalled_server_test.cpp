// The dashboard on a tmux server that stops answering for a while (a
// swapping machine, SIGSTOP here) and then resumes: the server must survive
// every time. The dashboard's workers, its output watch on a selected
// session and, once, Interactive Mode entered and left during the stall all
// run against a real server on a private socket.
//
// QUORVEL_STALL_ROUNDS sets the number of rounds (a long trial by hand).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"
#include "support/dashboard_app.hpp"
#include "support/dashboard_pane.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"

namespace quorvel::tui::app {
namespace {

namespace tmux = core::tmux;
using quorvel::testing::dashboard_options;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_listed;
using quorvel::testing::wait_until;

constexpr double STALL_S = 20.0;

void pilot_pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

int rounds() {
  if (const char* v = std::getenv("QUORVEL_STALL_ROUNDS"); v && std::atoi(v) > 0) return std::atoi(v);
  return 2;
}

class StalledServerTest : public ::testing::Test {
 protected:
  StalledServerTest() { setenv("SHELL", "/bin/sh", 1); }
  pid_t server_pid() { return std::stoi(tmux.check({"display-message", "-p", "#{pid}"})); }
  // The server process exists and answers a command.
  bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && tmux.run({"display-message", "-p", "x"}).returncode == 0; }

  TmuxServer tmux;
};

TEST_F(StalledServerTest, SurvivesStallsOfTwentySecondsWithTheDashboardOnIt) {
  // A pane that keeps printing: the watch has output to report.
  tmux::create_session("one", "while :; do date; sleep 0.2; done");
  tmux::create_session("two", "sleep 600");
  const pid_t server = server_pid();
  AppOptions o = dashboard_options(tmux, true);
  o.poll_interval = 0.05;
  o.tmux_action_limit = 600.0;
  QuorvelApp app(o);
  termui::Pilot pilot(app, {120, 30});
  ASSERT_TRUE(wait_listed(app, pilot, 2));
  app.session_list().select("one");
  pilot.pause(1.0);

  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(0, ::kill(server, SIGSTOP));
    const bool interactive_round = round == 1;
    for (int step = 0; step < static_cast<int>(STALL_S * 10); ++step) {
      if (interactive_round && step == 50) pilot.press("i");
      if (interactive_round && step == 100) app._on_exit_interactive();
      pilot.pause(0.1);
    }
    ASSERT_EQ(0, ::kill(server, SIGCONT));
    // What piled up is taken in; the workers go on meanwhile.
    for (int k = 0; k < 40; ++k) pilot.pause(0.1);
    ASSERT_TRUE(alive(server)) << "the tmux server did not survive the stall";
  }
  EXPECT_TRUE(wait_listed(app, pilot, 2, 30.0));
}

// Create asks tmux whether the name is taken on the action worker: with the
// server stopped the action is awaited at once ("Waiting for tmux"), and is
// carried out once tmux answers.
TEST_F(StalledServerTest, CreateAsksTmuxOffTheInterfaceThread) {
  tmux::create_session("one", "sleep 600");
  const pid_t server = server_pid();
  AppOptions o = dashboard_options(tmux, true);
  o.tmux_action_limit = 600.0;
  QuorvelApp app(o);
  termui::Pilot pilot(app, {120, 30});
  ASSERT_TRUE(wait_listed(app, pilot, 1));
  ASSERT_EQ(0, ::kill(server, SIGSTOP));
  const bool started = app.commands().create({"made", tmux.dir().string(), "shell"});
  const auto pending = app.actions().pending();
  pilot.pause();
  const std::string footer = app.footer().text().plain();
  ASSERT_EQ(0, ::kill(server, SIGCONT));
  EXPECT_TRUE(started);
  EXPECT_EQ(pending, std::optional<std::string>("creating 'made'"));
  EXPECT_NE(footer.find("Waiting for tmux: creating 'made'"), std::string::npos) << footer;
  EXPECT_TRUE(wait_listed(app, pilot, 2, 30.0));
}

// With no action awaited, a stall is said in the footer while it lasts (the
// rows' statuses turn unknown meanwhile), and the footer is as before once
// tmux answers again.
TEST_F(StalledServerTest, AStallWithNoActionAwaitedIsSaid) {
  tmux::create_session("one", "sleep 600");
  const pid_t server = server_pid();
  QuorvelApp app(dashboard_options(tmux, true));
  termui::Pilot pilot(app, {160, 30});
  ASSERT_TRUE(wait_listed(app, pilot, 1));
  const auto says = [&] {
    pilot.pause(0.05);
    return app.footer().text().plain().find("tmux is not answering") != std::string::npos;
  };
  EXPECT_FALSE(says());
  ASSERT_EQ(0, ::kill(server, SIGSTOP));
  const auto stopped_at = std::chrono::steady_clock::now();
  const bool said = wait_until(says, 60.0);
  const bool pending = app.actions().pending().has_value();
  // Said while the listing asked as the server stopped still waits (not
  // only once that command's own bound has passed and a later one failed).
  const double waited = app.roster().waiting();
  const double since_stop = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  ASSERT_EQ(0, ::kill(server, SIGCONT));
  EXPECT_TRUE(said) << app.footer().text().plain();
  EXPECT_FALSE(pending);
  EXPECT_GT(waited, since_stop - 2.0) << "said only once the listing gave up";
  EXPECT_TRUE(wait_until([&] { return !says(); }, 60.0)) << app.footer().text().plain();
}

// A rename asked while the server is stopped, and the server then gone for
// good (killed): whether it is still awaited or its wait ran out, the user is
// told that it did not happen.
TEST_F(StalledServerTest, ARenameTheServerNeverAnsweredSaysItDidNotHappen) {
  for (const bool awaited : {true, false}) {
    SCOPED_TRACE(awaited ? "still awaited" : "its wait ran out");
    TmuxServer server;
    tmux::create_session("one", "sleep 600");
    const pid_t pid = std::stoi(server.check({"display-message", "-p", "#{pid}"}));
    AppOptions o = dashboard_options(server, true);
    o.tmux_action_limit = awaited ? 600.0 : 1.0;
    QuorvelApp app(o);
    termui::Pilot pilot(app, {160, 30});
    ASSERT_TRUE(wait_listed(app, pilot, 1));
    ASSERT_EQ(0, ::kill(pid, SIGSTOP));
    ASSERT_TRUE(app.rename_session("one", "two"));
    if (!awaited) {
      ASSERT_TRUE(wait_until(
          [&] {
            pilot.pause(0.05);
            return !app.actions().pending();
          },
          30.0));
    }
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    std::string seen;  // every message shown meanwhile (a toast goes after a while)
    const auto said = [&] {
      pilot.pause(0.05);
      for (const auto& t : pilot.toasts())
        if (seen.find(t.message) == std::string::npos) seen += t.message + "\n";
      return seen.find("did not happen") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(said, 60.0)) << seen;
  }
}

// The real program in a real terminal: `q` during a stall ends the process
// at once (the sessions keep running in tmux), not when tmux answers.
class StalledServerQuit : public ::testing::Test, protected quorvel::testing::DashboardPane {};

TEST_F(StalledServerQuit, QuitEndsTheProgramWhileTheServerIsStopped) {
  tmux::create_session("one", "while :; do date; sleep 0.2; done");
  const pid_t server = std::stoi(agents.check({"display-message", "-p", "#{pid}"}));
  start(std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel", false);
  ASSERT_TRUE(wait_text("one"));
  click_text("one");
  ASSERT_TRUE(wait_text("q quit"));
  pilot_pause(1.0);
  ASSERT_EQ(0, ::kill(server, SIGSTOP));
  keys({"q"});
  // Generous against a loaded machine; the stall lasts far longer.
  const bool ended = wait_until([&] { return std::filesystem::exists(status_file()); }, 8.0);
  ::kill(server, SIGCONT);
  EXPECT_TRUE(ended) << "the program did not end while the server was stopped";
  EXPECT_EQ(agents.session_names(), std::vector<std::string>{"quorvel-one"});
}

// A paste typed in Interactive Mode while the server is stopped, in pieces
// as a terminal hands a long one over (one piece cut inside its end marker),
// with keys typed between two pastes: once the server runs again the session
// has every byte once, in order, markers whole, and nothing in a paste acted
// as a key of the dashboard.
class StalledServerPaste : public ::testing::Test, protected quorvel::testing::DashboardPane {
 protected:
  // The bytes around `at`, control bytes escaped.
  static std::string shown(const std::string& bytes, std::size_t at) {
    std::string out;
    const std::size_t from = at > 40 ? at - 40 : 0;
    for (std::size_t i = from; i < std::min(bytes.size(), at + 40); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (i == at) out += "|";
      if (c < 0x20 || c == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
};

TEST_F(StalledServerPaste, APasteDuringAStallArrivesWholeOnceAndInOrder) {
  quorvel::testing::ByteRecorder rec(agents.dir(), true);
  tmux::create_session("p1", rec.command());
  ASSERT_TRUE(rec.wait_ready());
  quorvel::testing::ByteRecorder other(agents.dir());
  tmux::create_session("p2", other.command());
  ASSERT_TRUE(other.wait_ready());
  const pid_t server = std::stoi(agents.check({"display-message", "-p", "#{pid}"}));
  start(std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel", false);
  ASSERT_TRUE(wait_text("p2"));
  click_text("p1");
  keys({"i"});
  ASSERT_TRUE(wait_text("INTERACTIVE"));
  send_bytes("before;");
  ASSERT_TRUE(rec.wait_for(7, 30.0)) << "p1 got " << rec.bytes();

  // Bodies of every kind of byte a paste carries, hotkeys and switches among
  // them; long enough to span several of the terminal's writes.
  std::string body_a, body_b;
  for (int i = 0; i < 60; ++i) {
    body_a += "line " + std::to_string(i) + "\tab\t;q x\x1d i\x1b[1;3B\r";
    body_b += "{\"k\": " + std::to_string(i) + "} \x10\x1c d r ~!\n";
  }
  const std::string paste_a = "\x1b[200~" + body_a + "\x1b[201~";
  const std::string paste_b = "\x1b[200~" + body_b + "\x1b[201~";
  const std::string typed = paste_a + "mid;" + paste_b;
  // Pieces a terminal might write: the first paste's end marker cut in two.
  std::vector<std::string> pieces;
  const std::size_t cut = paste_a.size() - 3;
  for (std::size_t at = 0; at < cut; at += 1000) pieces.push_back(paste_a.substr(at, std::min<std::size_t>(1000, cut - at)));
  pieces.push_back(paste_a.substr(cut) + "mid;");
  for (std::size_t at = 0; at < paste_b.size(); at += 1000) pieces.push_back(paste_b.substr(at, 1000));

  // The stall begins before the paste or with it in flight, and ends after
  // it or in its middle (the terminal's writes never pause inside a paste:
  // one whose end does not come within a second ends without it).
  struct Case {
    const char* how;
    std::size_t stop_before, stalled_before, continue_before;  // piece indices
  };
  const std::size_t n = pieces.size();
  const std::vector<Case> cases = {
      {"stopped before the paste", 0, n, n},
      {"stopped after its first piece", 1, n, n},
      {"running again in its middle, its end marker cut there", 0, 0, 2},
  };
  // A failed assertion never leaves the server stopped.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};
  std::string want = "before;";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    for (std::size_t i = 0; i <= n; ++i) {
      if (i == c.stop_before) {
        ASSERT_EQ(0, ::kill(server, SIGSTOP));
      }
      // Longer than a tmux command's bound: the dashboard's clients give up
      // on their replies meanwhile.
      if (i == c.stalled_before) pilot_pause(11.0);
      if (i == c.continue_before) {
        ASSERT_EQ(0, ::kill(server, SIGCONT));
      }
      if (i < n) send_bytes(pieces[i]);
    }
    send_bytes(";after;");
    want += typed + ";after;";
    EXPECT_TRUE(rec.wait_for(want.size(), 60.0)) << "p1 got " << rec.bytes().size() << " of " << want.size();
    // Nothing more comes: no byte twice.
    pilot_pause(1.0);
    const std::string got = rec.bytes();
    EXPECT_EQ(got.size(), want.size());
    const std::size_t at = static_cast<std::size_t>(
        std::distance(got.begin(), std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first));
    ASSERT_TRUE(got == want) << "first difference at byte " << at << ": got \"" << shown(got, at) << "\", want \""
                             << shown(want, at) << "\"";
  }
  EXPECT_EQ(other.bytes(), "");
  EXPECT_TRUE(wait_text("INTERACTIVE")) << screen();
  for (const char* text : {"Rename", "Autopilot", "Stop this session?"})
    EXPECT_EQ(screen().find(text), std::string::npos) << text << " in\n" << screen();
}

}  // namespace
}  // namespace quorvel::tui::app
