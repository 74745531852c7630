// The actions awaited from tmux without tmux: the worker, the way back and
// the timers are queues the test runs by hand.
#include "quorvel/tui/app/tmux_actions.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::tui::app {
namespace {

using termui::Severity;
using Said = std::vector<std::pair<std::string, Severity>>;

class TmuxActionsTest : public ::testing::Test {
 protected:
  struct Timer {
    double seconds;
    TmuxActions::Task fire;
    bool cancelled = false;
  };

  TmuxActions::Hooks hooks(bool background = true) {
    TmuxActions::Hooks h{
        .background = {},
        .deliver = [this](TmuxActions::Task t) { ui.push_back(std::move(t)); },
        .set_timer =
            [this](double seconds, TmuxActions::Task fire) -> TmuxActions::Cancel {
              auto timer = std::make_shared<Timer>(Timer{seconds, std::move(fire)});
              timers.push_back(timer);
              return [timer] { timer->cancelled = true; };
            },
        .tell = [this](const std::string& m, Severity s) { said.emplace_back(m, s); },
        .changed = [this] { ++changes; },
    };
    if (background) h.background = [this](TmuxActions::Task t) { worker.push_back(std::move(t)); };
    return h;
  }

  static void run_all(std::deque<TmuxActions::Task>& tasks) {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }

  // An action whose end records whether it was still awaited.
  TmuxActions::Work work(const std::string& name) {
    return [this, name]() -> TmuxActions::Then {
      return [this, name](bool awaited) { ends.emplace_back(name, awaited); };
    };
  }

  std::deque<TmuxActions::Task> worker, ui;
  std::vector<std::shared_ptr<Timer>> timers;
  Said said;
  int changes = 0;
  std::vector<std::pair<std::string, bool>> ends;
  TmuxActions actions{15.0, hooks()};
};

TEST_F(TmuxActionsTest, OneActionAtATimeAwaitedUntilItsWorkEnds) {
  ASSERT_TRUE(actions.run("creating 'a'", work("a")));
  EXPECT_EQ("creating 'a'", actions.pending());
  ASSERT_EQ(1u, timers.size());
  EXPECT_EQ(15.0, timers[0]->seconds);
  EXPECT_FALSE(actions.run("stopping 'b'", work("b")));
  EXPECT_EQ((Said{{"Still waiting for tmux: creating 'a' (Esc stops waiting)", Severity::warning}}), said);
  run_all(worker);
  EXPECT_TRUE(actions.pending());  // its end has not reached the interface thread
  run_all(ui);
  EXPECT_FALSE(actions.pending());
  EXPECT_TRUE(timers[0]->cancelled);
  EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"a", true}}), ends);
  EXPECT_EQ(2, changes);  // shown, then gone
}

TEST_F(TmuxActionsTest, TheTimeLimitOrEscEndTheWaitAndTheWorksEndIsToldSo) {
  ASSERT_TRUE(actions.run("renaming 'a'", work("a")));
  timers[0]->fire();
  EXPECT_FALSE(actions.pending());
  ASSERT_EQ(1u, said.size());
  EXPECT_EQ("tmux did not answer within 15 s: renaming 'a' was given up (tmux may still do it)", said[0].first);
  EXPECT_EQ(Severity::error, said[0].second);

  // Esc while another is awaited; a third starts; the late ends of the first
  // two do not end the third's wait.
  ASSERT_TRUE(actions.run("stopping 'b'", work("b")));
  actions.stop_waiting();
  EXPECT_EQ((std::pair<std::string, Severity>{"Stopped waiting for tmux: stopping 'b'", Severity::warning}),
            said.back());
  ASSERT_TRUE(actions.run("fitting 'c'", work("c")));
  actions.stop_waiting();
  ASSERT_TRUE(actions.run("creating 'd'", work("d")));
  worker.pop_back();  // d's work still runs
  run_all(worker);
  run_all(ui);
  EXPECT_EQ("creating 'd'", actions.pending());
  EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}, {"c", false}}), ends);
  timers[1]->fire();  // b's limit after Esc: nothing
  EXPECT_EQ("creating 'd'", actions.pending());
  actions.stop_waiting();
  actions.stop_waiting();  // nothing awaited: says nothing
  EXPECT_EQ(4u, said.size());
}

TEST_F(TmuxActionsTest, WithoutABackgroundTheWorkRunsInlineAndNothingIsAwaited) {
  TmuxActions inline_actions{15.0, hooks(false)};
  ASSERT_TRUE(inline_actions.run("creating 'a'", work("a")));
  EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"a", true}}), ends);
  EXPECT_FALSE(inline_actions.pending());
  EXPECT_TRUE(timers.empty());
  EXPECT_EQ(0, changes);
}

}  // namespace
}  // namespace quorvel::tui::app
