// What the output watch leaves in the user's tmux server: no pane output kept
// for it (memory), and no pane state that an outside command trips over.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <cstdlib>
#include <memory>
#include <thread>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/output_watch.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace tmux = quorvel::core::tmux;
using quorvel::core::masterline::OutputWatch;
using quorvel::core::masterline::PtyConnection;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

// A pane that prints a line every few milliseconds, and floods `mb` MB at
// once whenever the file `go` appears in `dir` (then writes `done`).
std::string printer(const fs::path& dir, int mb = 0) {
  const std::string d = dir.string();
  std::string flood;
  if (mb > 0)
    flood = "if [ -f " + d + "/go ]; then rm -f " + d + "/go; head -c " + std::to_string(mb) +
            "000000 /dev/zero | tr '\\0' x | fold -w 79; echo; touch " + d + "/done; fi; ";
  return "while :; do " + flood + "echo line; sleep 0.01; done";
}

const char* FLOOD = "while :; do echo flood-flood-flood-flood-flood-flood-flood-flood; done";

int server_pid(const TmuxServer& server) {
  const auto r = server.run({"display-message", "-p", "#{pid}"});
  return r.returncode == 0 ? std::stoi(r.stdout_text) : 0;
}

bool alive(const TmuxServer& server, int pid) {
  return pid > 0 && ::kill(pid, 0) == 0 && server.run({"list-sessions"}).returncode == 0;
}

// The server's resident memory in kB (/proc/<pid>/status VmRSS).
long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

std::string pane_of(const TmuxServer& server, const std::string& target) {
  std::string id = server.check({"display-message", "-p", "-t", target, "#{pane_id}"});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Reports under the watched name, counted.
struct Reports {
  std::atomic<int> n{0};
  OutputWatch::Callback callback() {
    return [this](const std::string&) { ++n; };
  }
  // The next report after now (resume() first, as the host does before a capture).
  bool next(OutputWatch& watch) {
    const int seen = n.load();
    watch.resume();
    return wait_until([&] { return n.load() > seen; }, 15);
  }
};

// The pane printed since it was (re)spawned: its history fills.
bool printed(const TmuxServer& server, const std::string& pane, int lines) {
  return wait_until(
      [&] {
        const auto r = server.run({"display-message", "-p", "-t", pane, "#{history_size}"});
        return r.returncode != 0 || std::stoi(r.stdout_text) >= lines;
      },
      20);
}

// Outside pane commands on panes the watch watches, has left or has paused,
// in several orders: the server lives through each, and a respawned watched
// pane is reported again.
TEST(WatchServerHealth, OutsidePaneCommandsNeverBringTheServerDown) {
  struct Step {
    enum Kind { watch_a, watch_b, report, stop, outside } kind;
    std::vector<std::string> args;  // outside: tmux args, "A"/"B" stand for the panes of a and b
  };
  using K = Step::Kind;
  const std::vector<std::string> respawn_a = {"respawn-pane", "-k", "-t", "A", FLOOD};
  const std::vector<std::string> respawn_b = {"respawn-pane", "-k", "-t", "B", FLOOD};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"respawn the watched pane", {{K::watch_a}, {K::report}, {K::report}, {K::outside, respawn_a}, {K::report}}},
      {"respawn a left pane, twice",
       {{K::watch_a}, {K::report}, {K::report}, {K::watch_b}, {K::outside, respawn_a}, {K::report},
        {K::outside, respawn_a}}},
      {"respawn a left pane, then the other",
       {{K::watch_a}, {K::report}, {K::watch_b}, {K::report}, {K::outside, respawn_a}, {K::watch_a},
        {K::report}, {K::outside, respawn_b}, {K::report}}},
      {"clear the history of a respawned left pane",
       {{K::watch_a}, {K::report}, {K::report}, {K::watch_b}, {K::outside, respawn_a},
        {K::outside, {"clear-history", "-t", "A"}}, {K::outside, respawn_a}}},
      {"respawn a paused pane", {{K::watch_a}, {K::report}, {K::outside, respawn_a}, {K::report}}},
      {"respawn after the watch stopped",
       {{K::watch_a}, {K::report}, {K::report}, {K::stop}, {K::outside, respawn_a}, {K::outside, respawn_a}}},
      {"split the watched window, leave, kill and respawn",
       {{K::watch_a}, {K::outside, {"split-window", "-d", "-t", "A", FLOOD}}, {K::report}, {K::report},
        {K::watch_b}, {K::outside, {"kill-pane", "-t", "A"}}, {K::outside, {"respawn-pane", "-k", "-t", "=quorvel-a:", FLOOD}}}},
      {"swap the watched pane into the other session",
       {{K::watch_a}, {K::report}, {K::report}, {K::outside, {"swap-pane", "-d", "-s", "A", "-t", "B"}},
        {K::outside, respawn_a}, {K::outside, respawn_b}, {K::report}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxServer server;
    tmux::create_session("a", FLOOD);
    tmux::create_session("b", FLOOD);
    const int pid = server_pid(server);
    const std::string a = pane_of(server, "=quorvel-a:"), b = pane_of(server, "=quorvel-b:");
    ASSERT_FALSE(a.empty() || b.empty());
    Reports reports;
    OutputWatch watch(reports.callback(), 0.0);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case K::watch_a:
          EXPECT_TRUE(watch.watch("a", a));
          break;
        case K::watch_b:
          EXPECT_TRUE(watch.watch("b", b));
          break;
        case K::report:
          EXPECT_TRUE(reports.next(watch)) << "no report";
          break;
        case K::stop:
          watch.stop();
          break;
        case K::outside: {
          std::vector<std::string> args = step.args;
          std::string pane;
          for (auto& arg : args) {
            if (arg == "A") arg = pane = a;
            if (arg == "B") arg = pane = b;
          }
          server.run(args);
          // What the pane prints next goes through the server's parser.
          if (!pane.empty() && args[0] == "respawn-pane") printed(server, pane, 100);
          break;
        }
      }
      if (!alive(server, pid)) {
        ADD_FAILURE() << "the server is gone after step " << (&step - c.steps.data());
        break;
      }
    }
    watch.stop();
  }
}

// A pane swapped across sessions, either way round, then respawned (either
// pane), with the watch in each state: watching the session, left for
// another, paused after a report, and with a session's attach client
// drawing the pane (Interactive Mode: the attach client makes tmux read the
// pane at full speed). tmux aborts when a control client has output queued
// for a pane that a respawn empties; the server lives through every round.
// QUORVEL_SWAP_ROUNDS runs each case more often (by hand: 30).
TEST(WatchServerHealth, ASwapAcrossSessionsThenARespawnNeverBringsTheServerDown) {
  enum class State { watched, left, paused, typed };
  const int rounds = std::getenv("QUORVEL_SWAP_ROUNDS") ? std::max(1, std::atoi(std::getenv("QUORVEL_SWAP_ROUNDS"))) : 2;
  struct Case {
    State state;
    bool watched_first;  // swap-pane -s <the watched pane's session> (else -s the other)
    bool respawn_watched;  // respawn the pane now in the watched session's slot (else the other's)
  };
  std::vector<Case> cases;
  for (State st : {State::watched, State::left, State::paused, State::typed})
    for (bool first : {true, false})
      for (bool watched : {true, false}) cases.push_back({st, first, watched});
  const char* names[] = {"watched", "left", "paused", "Interactive Mode"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(names[static_cast<int>(c.state)]) + (c.watched_first ? ", -s t" : ", -s a") +
                 (c.respawn_watched ? ", respawn t:0.0" : ", respawn a:0.0"));
    TmuxServer server;
    tmux::create_session("t", FLOOD);
    tmux::create_session("a", FLOOD);
    tmux::create_session("b", "while :; do echo b; sleep 0.05; done");
    const int pid = server_pid(server);
    Reports reports;
    OutputWatch watch(reports.callback(), 0.0);
    ASSERT_TRUE(watch.watch("t", pane_of(server, "=quorvel-t:")));
    ASSERT_TRUE(reports.next(watch));
    std::unique_ptr<PtyConnection> typed;
    if (c.state == State::left) {
      ASSERT_TRUE(watch.watch("b", pane_of(server, "=quorvel-b:")));
      ASSERT_TRUE(reports.next(watch));
    }
    if (c.state == State::typed) {
      typed = std::make_unique<PtyConnection>("quorvel-t", [] {});
      typed->connect();
    }
    const std::string t0 = "=quorvel-t:0.0", a0 = "=quorvel-a:0.0";
    for (int round = 0; round < rounds; ++round) {
      // Panes go and come back: each round swaps the two again.
      if (c.state == State::watched) watch.resume();
      server.run({"swap-pane", "-d", "-s", c.watched_first ? t0 : a0, "-t", c.watched_first ? a0 : t0});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.state == State::watched) watch.resume();
      server.run({"respawn-pane", "-k", "-t", c.respawn_watched ? t0 : a0, FLOOD});
      printed(server, c.respawn_watched ? t0 : a0, 100);
      if (!alive(server, pid)) {
        ADD_FAILURE() << "the server is gone in round " << round;
        break;
      }
    }
    if (typed) typed->close();
    watch.stop();
  }
}

// A paused pane that leaves the watched session and comes back before the
// next resume is paused again once it prints: quiet until the resume (a pane
// left printing would hold output in the server, and a respawn of it then
// aborts the server).
TEST(WatchServerHealth, APaneBackBeforeTheResumeIsPausedAgain) {
  TmuxServer server;
  tmux::create_session("t", FLOOD);
  tmux::create_session("a", FLOOD);
  Reports reports;
  OutputWatch watch(reports.callback(), 0.0);
  ASSERT_TRUE(watch.watch("t", pane_of(server, "=quorvel-t:")));
  ASSERT_TRUE(reports.next(watch));
  for (int i = 0; i < 2; ++i) {  // out, and back
    server.run({"swap-pane", "-d", "-s", "=quorvel-t:0.0", "-t", "=quorvel-a:0.0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const int seen = reports.n.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(reports.n.load(), seen) << "reports went on without a resume";
  EXPECT_TRUE(reports.next(watch));
  watch.stop();
}

// The server's memory while the watch watches a session and leaves it, and
// that session then floods: no more than with nothing watching.
TEST(WatchServerHealth, ALeftSessionsOutputIsNotKeptInTheServer) {
  enum class Leave { other_session, stop, stop_then_other };
  for (const Leave leave : {Leave::other_session, Leave::stop, Leave::stop_then_other}) {
    SCOPED_TRACE(leave == Leave::other_session ? "another session watched"
                 : leave == Leave::stop        ? "stopped"
                                               : "stopped, then another session watched");
    TmuxServer server;
    const fs::path dir = server.dir();
    tmux::create_session("flood", printer(dir, 40));
    tmux::create_session("slow", "while :; do echo slow; sleep 0.2; done");
    const int pid = server_pid(server);
    const std::string flood = pane_of(server, "=quorvel-flood:"), slow = pane_of(server, "=quorvel-slow:");
    auto flood_once = [&] {
      fs::remove(dir / "done");
      std::ofstream(dir / "go").put('\n');
      return wait_until([&] { return fs::exists(dir / "done"); }, 120);
    };
    // With nothing watching.
    ASSERT_TRUE(flood_once());
    const long reference = rss_kb(pid);
    Reports reports;
    OutputWatch watch(reports.callback(), 0.0);
    ASSERT_TRUE(watch.watch("flood", flood));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reports.next(watch));
    if (leave != Leave::other_session) watch.stop();
    if (leave != Leave::stop) {
      // Reports of the other session, resumed as the host does before each capture.
      ASSERT_TRUE(watch.watch("slow", slow));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(reports.next(watch));
    }
    ASSERT_TRUE(flood_once());
    ASSERT_TRUE(alive(server, pid));
    const long after = rss_kb(pid);
    EXPECT_LT(after, reference + 10 * 1024) << "reference " << reference << " kB, after " << after << " kB";
    watch.stop();
  }
}

// Interactive Mode's attach client with its reports spaced far apart: its
// PTY is read all along (what tmux cannot write to a full PTY it keeps, in
// the user's server), so a flood leaves the server as a viewer would.
TEST(WatchServerHealth, AnAttachClientBetweenReportsLeavesNoOutputInTheServer) {
  TmuxServer server;
  const fs::path dir = server.dir();
  tmux::create_session("flood", printer(dir, 40));
  const int pid = server_pid(server);
  auto flood_once = [&] {
    fs::remove(dir / "done");
    std::ofstream(dir / "go").put('\n');
    return wait_until([&] { return fs::exists(dir / "done"); }, 180);
  };
  ASSERT_TRUE(flood_once());
  const long reference = rss_kb(pid);
  std::atomic<int> reports{0};
  PtyConnection typed("quorvel-flood", [&] { ++reports; });
  typed.connect();
  typed.set_report_spacing(5.0);
  ASSERT_TRUE(wait_until([&] { return reports.load() > 0; }, 10));
  ASSERT_TRUE(flood_once());
  ASSERT_TRUE(alive(server, pid));
  const long after = rss_kb(pid);
  EXPECT_LT(after, reference + 10 * 1024) << "reference " << reference << " kB, after " << after << " kB";
  typed.close();
}

}  // namespace
