// The panes' output states of a control client: whatever the watch asks, in
// any order, no pane outside the client's session is left on, and the client
// stops taking output only after pausing every pane it may hold.
#include "quorvel/core/pane_output.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string_view>
#include <string>
#include <vector>

namespace {

using quorvel::core::tmux_control::PaneOutputs;

TEST(PaneOutputs, TheTableHasOneRowForEachStateAndEvent) {
  using S = PaneOutputs::State;
  using E = PaneOutputs::Event;
  for (auto from : {std::optional<S>{}, std::optional<S>{S::on}, std::optional<S>{S::paused}}) {
    for (auto ev : {E::left, E::stopped, E::resumed, E::reported, E::listed}) {
      int rows = 0;
      for (const auto& row : PaneOutputs::table()) rows += row.from == from && row.event == ev;
      EXPECT_EQ(rows, 1);
    }
  }
  // Nothing left or stopped stays held, and only a pause leaves "on" behind.
  for (const auto& row : PaneOutputs::table()) {
    if (row.event == E::left || row.event == E::stopped) {
      EXPECT_FALSE(row.to.has_value());
    }
    if (row.from == S::on && row.to != S::on) {
      EXPECT_EQ(row.action, PaneOutputs::Action::pause);
    }
  }
}

TEST(PaneOutputs, ASessionLeftIsPausedAndAStoppedWatchPausesBeforeNoOutput) {
  struct Case {
    const char* name;
    std::vector<PaneOutputs::Ask> asks;
    std::string last;  // the commands of the last ask
  };
  const std::vector<Case> cases = {
      {"another session",
       {{.output = true, .session = {"%1", "%2"}}, {.output = true, .session = {"%3"}}},
       "refresh-client -A '%1:pause'\nrefresh-client -A '%2:pause'\nrefresh-client -A '%3:continue'\n"},
      {"a report, then a resume",
       {{.output = true, .session = {"%1"}}, {.output = true, .session = {"%1"}, .reported = {"%1"}},
        {.output = true, .session = {"%1"}, .resume = true}},
       "refresh-client -A '%1:continue'\n"},
      {"a paused pane moved out",
       {{.output = true, .session = {"%1", "%2"}}, {.output = true, .session = {"%1", "%2"}, .reported = {"%2"}},
        {.output = true, .session = {"%1"}, .resume = true}},
       "refresh-client -A '%1:continue'\n"},
      {"a late report of a pane left",
       {{.output = true, .session = {"%1"}}, {.output = true, .session = {"%2"}, .reported = {"%1"}}},
       "refresh-client -A '%1:pause'\nrefresh-client -A '%2:continue'\n"},
      {"stopped",
       {{.output = true, .session = {"%1"}}, {.output = true, .session = {"%2"}}, {.output = false, .session = {"%2", "%3"}}},
       "refresh-client -A '%2:pause'\nrefresh-client -A '%3:pause'\nrefresh-client -f no-output\n"},
      {"watched again after a stop",
       {{.output = true, .session = {"%1"}}, {.output = false, .session = {"%1"}}, {.output = true, .session = {"%1"}}},
       "refresh-client -f '!no-output'\nrefresh-client -A '%1:continue'\n"},
  };
  for (const Case& c : cases) {
    PaneOutputs outputs;
    outputs.attached(true);
    std::string last;
    for (const auto& ask : c.asks) last = outputs.plan(ask);
    EXPECT_EQ(last, c.last) << c.name;
  }
}

// tmux's side of one control client, as far as pane output goes: each pane
// has no entry, or is on or paused for the client; an "on" pane in the
// client's session that prints queues output for it (read later); the
// no-output flag (either way) drops every entry but strands the output
// queued. Fed the commands the planner sends, it tells what tmux
// would then hold.
struct TmuxSide {
  enum class Pane { on, paused };
  std::map<std::string, Pane> panes;
  std::set<std::string> queued;     // output queued for the client, not read yet
  std::vector<std::string> told;    // what the client read: the next reports
  bool no_output = false;
  std::vector<std::string> faults;

  void print(const std::string& pane, bool in_session) {
    if (no_output) return;
    if (!in_session) {
      // Outside the session the client's offset stays where it was: the
      // server keeps all the pane prints from then on.
      if (panes.contains(pane) && panes[pane] == Pane::on) faults.push_back(pane + " printed while on outside the session");
      return;
    }
    if (!panes.contains(pane)) panes[pane] = Pane::on;
    if (panes[pane] != Pane::on) return;
    queued.insert(pane);
  }
  void read() {
    for (const auto& p : queued) told.push_back(p);
    queued.clear();
  }
  void flags(std::string_view f) {
    if (!queued.empty()) faults.push_back("no-output toggled with output queued");
    panes.clear();
    queued.clear();
    no_output = f.find("no-output") != std::string_view::npos && f.find("!no-output") == std::string_view::npos;
  }
  void run(std::string_view lines) {
    while (!lines.empty()) {
      const auto nl = lines.find('\n');
      ASSERT_NE(nl, std::string_view::npos) << lines;
      const std::string_view line = lines.substr(0, nl);
      lines.remove_prefix(nl + 1);
      if (line.starts_with("refresh-client -f ")) {
        flags(line.substr(18));
        continue;
      }
      ASSERT_TRUE(line.starts_with("refresh-client -A '")) << line;
      const std::string_view arg = line.substr(19, line.size() - 20);
      const auto colon = arg.find(':');
      const std::string pane(arg.substr(0, colon));
      const std::string_view what = arg.substr(colon + 1);
      if (what == "pause") {
        panes[pane] = Pane::paused;
        queued.erase(pane);
      } else if (what == "continue") {
        if (panes.contains(pane) && panes[pane] == Pane::paused) panes[pane] = Pane::on;
      } else {
        ADD_FAILURE() << line;
      }
    }
  }
};

// Whatever the watch asks, in any order, with panes moving in and out of the
// session and printing, checked by what tmux holds after the commands sent:
// no pane outside the session is on, no-output never strands queued output,
// and once reports are wanted again every pane of the session reports.
TEST(PaneOutputs, NoPaneIsOnOutsideTheSessionWhateverTheOrder) {
  std::mt19937 rng(48);
  const std::vector<std::string> all = {"%1", "%2", "%3", "%4", "%5"};
  for (int run = 0; run < 300; ++run) {
    PaneOutputs outputs;
    TmuxSide tmux;
    const bool output = rng() % 2 == 0;
    outputs.attached(output);
    tmux.no_output = !output;
    std::vector<std::string> session = {"%1"};
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step));
      for (const auto& p : all) {
        if (rng() % 2) tmux.print(p, std::find(session.begin(), session.end(), p) != session.end());
      }
      if (rng() % 3) tmux.read();  // the reader may not have read yet
      const bool moved = rng() % 3 == 0;
      if (moved) {  // panes come and go (split, swap, join, move, kill), then are listed
        session.clear();
        for (const auto& p : all) {
          if (rng() % 2) session.push_back(p);
        }
        // What was queued for a pane now outside had been written: it is read.
        tmux.read();
      }
      PaneOutputs::Ask ask{.output = rng() % 5 != 0, .session = session, .reported = tmux.told, .resume = rng() % 2 == 0};
      tmux.told.clear();
      std::string lines;
      if (!moved && rng() % 3 == 0) {
        lines = outputs.pause(ask.reported);  // no listing: nothing moved
        EXPECT_EQ(lines.find(":continue"), std::string::npos);
        tmux.run(lines);
        continue;
      }
      lines = outputs.plan(ask);
      tmux.run(lines);
      ASSERT_TRUE(tmux.faults.empty()) << tmux.faults.front() << "\n" << lines;
      for (const auto& [pane, st] : tmux.panes) {
        if (tmux.no_output || st != TmuxSide::Pane::on) continue;
        ASSERT_TRUE(std::find(session.begin(), session.end(), pane) != session.end()) << pane << " left on\n" << lines;
      }
      ASSERT_EQ(tmux.no_output, !ask.output) << lines;
      if (!ask.output) {
        // no-output comes last: nothing is continued before it.
        ASSERT_EQ(lines.find(":continue"), std::string::npos) << lines;
        continue;
      }
      if (!ask.resume) continue;
      for (const auto& p : session) {
        if (std::find(ask.reported.begin(), ask.reported.end(), p) != ask.reported.end()) continue;
        ASSERT_FALSE(tmux.panes.contains(p) && tmux.panes[p] == TmuxSide::Pane::paused) << p << " stays paused\n" << lines;
      }
    }
  }
}

}  // namespace
