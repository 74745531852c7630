// The update wiring without a terminal: a real update loop on a local feed,
// the way to the interface thread a queue the test runs, and what the
// dashboard would show collected. The panel and the badge on screen are the
// dashboard's update tests.
#include "quorvel/tui/app/update_wiring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_file.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/core/updater/feed.hpp"
#include "support/temp_home.hpp"

namespace quorvel::tui::app {
namespace {

namespace ul = core::updater::update_loop;
using termui::Severity;
using widgets::versionbay::UpdatePanelAction;

constexpr double WAIT = 120.0;

struct Told {
  std::string message;
  Severity severity;
  double seconds;
  bool operator==(const Told&) const = default;
};

class UpdateWiringTest : public ::testing::Test {
 protected:
  UpdateWiringTest() {
    testsupport::write_text(feed_file, R"({"channels": {"stable": {"python": {"version": "1.5.0"}}}})");
  }

  ul::UpdateLoopOptions settings() {
    ul::UpdateLoopOptions u;
    u.current_version = "1.4.0";
    u.clock = [this] { return clock.load(); };
    u.make_feed = [url = "file://" + feed_file.string()] {
      return std::make_shared<core::updater::feed::ManifestJsonFeed>(url);
    };
    return u;
  }

  UpdateWiring::Hooks hooks() {
    return {
        // The loop's worker delivers too.
        .deliver =
            [this](UpdateWiring::Task t, std::string_view key) {
              std::lock_guard lock(mu);
              ui.emplace_back(std::move(t), std::string(key));
            },
        .show_state = [this](const ul::UpdateState& s) { states.push_back(s); },
        .tell = [this](const std::string& m, Severity s, double seconds) { told.push_back({m, s, seconds}); },
        .leave_terminal = [] {},
        .take_terminal_back = [] {},
        .show_log = [this] { ++logs_shown; },
    };
  }

  // Runs what reached the interface thread; how many tasks ran.
  int run_ui() {
    int ran = 0;
    for (;;) {
      UpdateWiring::Task task;
      {
        std::lock_guard lock(mu);
        if (ui.empty()) break;
        task = std::move(ui.front().first);
        ui.pop_front();
      }
      task();
      ++ran;
    }
    return ran;
  }

  testsupport::TempHome home;
  testsupport::TempDir dir;
  std::filesystem::path feed_file = dir / "manifest.json";
  testsupport::ScopedEnv allow{"QUORVEL_UPDATE_ALLOW_LOCAL_FEED", "1"};
  std::atomic<double> clock{1'000'000.0};
  std::mutex mu;
  std::deque<std::pair<UpdateWiring::Task, std::string>> ui;
  std::vector<ul::UpdateState> states;
  std::vector<Told> told;
  int logs_shown = 0;
};

TEST_F(UpdateWiringTest, WithoutSettingsThereIsNoLoopAndChoicesDoNothing) {
  UpdateWiring w(std::nullopt, hooks());
  w.start();
  EXPECT_EQ(nullptr, w.loop());
  w.carry_out(UpdatePanelAction{"view_log"});
  w.carry_out(UpdatePanelAction{"disable"});
  w.direct_upgrade();
  EXPECT_EQ(0, logs_shown);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(ui.empty());
  EXPECT_EQ(ul::UpdateState{}, w.state());
  EXPECT_EQ("", w.progress());
  EXPECT_FALSE(w.log_tail(10).exists);
}

TEST_F(UpdateWiringTest, TheStateReachesTheBadgeOnTheInterfaceThreadOnly) {
  UpdateWiring w(settings(), hooks());
  w.start();
  ASSERT_NE(nullptr, w.loop());
  ASSERT_TRUE(w.loop()->wait_idle(WAIT));
  EXPECT_TRUE(states.empty());  // nothing shown before the interface thread runs it
  ASSERT_GT(run_ui(), 0);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(w.state(), states.back());
  EXPECT_EQ("1.5.0", states.back().latest_version);
  w.stop();
}

TEST_F(UpdateWiringTest, ThePanelsChoicesAreCarriedOutRestartAndRetryOnceThePanelHasGone) {
  UpdateWiring w(settings(), hooks());
  w.start();
  ASSERT_TRUE(w.loop()->wait_idle(WAIT));
  run_ui();

  w.carry_out(UpdatePanelAction{"disable"});
  EXPECT_FALSE(w.state().auto_check);
  w.carry_out(UpdatePanelAction{"enable"});
  EXPECT_TRUE(w.state().auto_check);
  const std::vector<Told> expected = {
      {"Automatic update checks are off", Severity::information, 5.0},
      {"Automatic update checks are on: at start and once a day", Severity::information, 5.0},
  };
  EXPECT_EQ(expected, told);
  w.carry_out(UpdatePanelAction{"view_log"});
  EXPECT_EQ(1, logs_shown);
  w.carry_out(std::nullopt);
  w.carry_out(UpdatePanelAction{"no such choice"});
  ASSERT_TRUE(w.loop()->wait_idle(WAIT));
  run_ui();

  // Deferred: nothing happens until the interface thread runs them.
  w.carry_out(UpdatePanelAction{"restart_now"});
  w.carry_out(UpdatePanelAction{"retry"});
  ASSERT_EQ(2u, ui.size());
  EXPECT_EQ("", ui[0].second);
  w.stop();
}


// Another dashboard on this home downloads (it holds the stage lock): the
// panel's progress line says so, instead of telling that pip has ended.
TEST_F(UpdateWiringTest, AnotherDashboardsDownloadIsToldAsSuch) {
  ul::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.5.0";
  core::updater::checker::mark_downloading(s);
  core::updater::state::save_state(s);
  auto held = base::FileLock::acquire(core::updater::backends::wheelhand::updates_base_dir() / "staging", 0.0);
  ASSERT_TRUE(held);
  UpdateWiring w(settings(), hooks());
  w.start();
  ASSERT_TRUE(w.loop()->wait_idle(WAIT));
  EXPECT_EQ("另一个 Quorvel 正在下载 1.5.0", w.progress());
  w.stop();
}

}  // namespace
}  // namespace quorvel::tui::app
