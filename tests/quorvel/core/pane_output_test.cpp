// The panes' output states of a control client: whatever the watch asks, in
// any order, no pane outside the client's session is left on, and the client
// stops taking output only after pausing every pane it may hold.
#include "quorvel/core/pane_output.hpp"

#include <gtest/gtest.h>

#include <random>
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
       ""},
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

TEST(PaneOutputs, NoPaneIsOnOutsideTheSessionWhateverTheOrder) {
  std::mt19937 rng(48);
  const std::vector<std::string> all = {"%1", "%2", "%3", "%4", "%5"};
  for (int run = 0; run < 200; ++run) {
    PaneOutputs outputs;
    outputs.attached(rng() % 2 == 0);
    for (int step = 0; step < 30; ++step) {
      PaneOutputs::Ask ask;
      ask.output = rng() % 5 != 0;
      for (const auto& p : all) {
        if (rng() % 2) ask.session.push_back(p);
        if (rng() % 4 == 0) ask.reported.push_back(p);
      }
      ask.resume = rng() % 2;
      if (rng() % 3 == 0) {
        const std::string lines = outputs.pause(ask.reported);
        EXPECT_EQ(lines.find(":continue"), std::string::npos);
        continue;
      }
      const std::string lines = outputs.plan(ask);
      ASSERT_TRUE(outputs.keeps_rule(ask.session)) << "run " << run << " step " << step;
      if (!ask.output) {
        ASSERT_FALSE(outputs.output());
        for (const auto& p : ask.session) ASSERT_FALSE(outputs.state(p).has_value());
        // no-output comes last: nothing is continued before it, nothing asked after it.
        if (!lines.empty()) {
          ASSERT_TRUE(lines.ends_with("refresh-client -f no-output\n")) << lines;
          ASSERT_EQ(lines.find(":continue"), std::string::npos) << lines;
        }
      }
    }
  }
}

}  // namespace
