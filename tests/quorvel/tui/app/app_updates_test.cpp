// The update loop wired into the dashboard, on a pilot: the badge follows the
// state, Ctrl+U and the badge open the panel, its choices are carried out,
// answers and failures become toasts, the error log opens in a modal.
#include "quorvel/tui/app/update_log_screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "base/process.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/core/updater/feed.hpp"
#include "quorvel/tui/app/app.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"
#include "termui/widgets/containers.hpp"

namespace quorvel::tui::app {
namespace {

namespace fs = std::filesystem;
namespace st = core::updater::state;
namespace checker = core::updater::checker;
namespace wh = core::updater::backends::wheelhand;
using st::Phase;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
using ::testing::HasSubstr;
using widgets::versionbay::UpdatePanel;

constexpr double WAIT = 120.0;

class UpdatesWiring : public ::testing::Test {
 protected:
  UpdatesWiring() { offer("1.5.0"); }
  void offer(const std::string& version) {
    testsupport::write_text(feed_file,
                            R"({"channels": {"stable": {"python": {"version": ")" + version + R"("}}}})");
  }
  AppOptions options() {
    AppOptions o;
    o.store_path = dir / "sessions.json";
    o.start_workers = false;
    UpdateLoopOptions u;
    u.current_version = "1.4.0";
    u.clock = [this] { return clock.load(); };
    u.make_feed = [url = "file://" + feed_file.string()] {
      return std::make_shared<core::updater::feed::ManifestJsonFeed>(url);
    };
    o.updates = u;
    return o;
  }
  static void seed(const st::UpdateState& s) { st::save_state(s, std::nullopt); }

  struct Running {
    explicit Running(AppOptions o) : app(std::move(o)), pilot(app, {120, 30}) { settle(); }
    // The loop's worker done, its results on screen.
    void settle() {
      EXPECT_TRUE(app.update_loop()->wait_idle(WAIT));
      pilot.pause();
    }
    std::string title() const { return pilot.row(0); }
    bool panel_open() const { return dynamic_cast<UpdatePanel*>(&app.screen()) != nullptr; }
    std::vector<std::string> toast_texts() const {
      std::vector<std::string> out;
      for (const auto& t : pilot.toasts()) out.push_back(t.message);
      return out;
    }
    QuorvelApp app;
    termui::Pilot pilot;
  };

  TempHome home;
  TempDir dir;
  fs::path feed_file = dir / "manifest.json";
  ScopedEnv allow{"QUORVEL_UPDATE_ALLOW_LOCAL_FEED", "1"};
  std::atomic<double> clock{1'000'000.0};
};

TEST_F(UpdatesWiring, BadgeFollowsTheStateAndCtrlUOpensThePanel) {
  Running r(options());
  EXPECT_THAT(r.title(), HasSubstr("\u25cf 1.5.0 \u53ef\u7528"));

  r.pilot.press("ctrl+u");
  ASSERT_TRUE(r.panel_open());
  r.pilot.click("#btn-snooze");
  r.settle();
  EXPECT_FALSE(r.panel_open());
  EXPECT_EQ(r.app.update_loop()->state().phase, Phase::SNOOZED);
  EXPECT_EQ(st::load_state(std::nullopt).phase, Phase::SNOOZED);
  EXPECT_THAT(r.title(), ::testing::Not(HasSubstr("1.5.0")));

  // Escape closes the panel and changes nothing.
  r.pilot.press("ctrl+u");
  ASSERT_TRUE(r.panel_open());
  r.pilot.press("escape");
  r.settle();
  EXPECT_FALSE(r.panel_open());
  EXPECT_EQ(r.app.update_loop()->state().phase, Phase::SNOOZED);
}

TEST_F(UpdatesWiring, CheckNowAnswersAndTheBadgeOpensThePanel) {
  offer("1.4.0");
  Running r(options());
  EXPECT_EQ(r.app.update_loop()->state().phase, Phase::IDLE);
  r.pilot.click("#update-badge");  // hidden: nothing happens
  EXPECT_FALSE(r.panel_open());

  offer("1.5.0");
  r.pilot.press("ctrl+u");
  r.pilot.click("#btn-check-now");
  r.settle();
  EXPECT_THAT(r.toast_texts(), ::testing::Contains("Quorvel 1.5.0 is available"));
  EXPECT_THAT(r.title(), HasSubstr("1.5.0"));

  r.pilot.click("#update-badge");
  ASSERT_TRUE(r.panel_open());
  r.pilot.click("#btn-skip");
  r.settle();
  EXPECT_EQ(r.app.update_loop()->state().phase, Phase::SKIPPED);
  EXPECT_THAT(st::load_state(std::nullopt).skipped_versions, ::testing::ElementsAre("1.5.0"));

  // A feed that fails, asked for: an error toast.
  testsupport::write_text(feed_file, "{broken");
  r.app.clear_notifications();
  r.pilot.press("ctrl+u");
  r.pilot.click("#btn-check-now");
  r.settle();
  ASSERT_EQ(r.pilot.toasts().size(), 1u);
  EXPECT_EQ(r.pilot.toasts()[0].severity, termui::Severity::error);
  EXPECT_THAT(r.pilot.toasts()[0].message, HasSubstr("Update check failed: manifest parse"));
}

// Automatic checks switched off earlier come back on from the panel.
TEST_F(UpdatesWiring, ThePanelSwitchesAutomaticChecksOnAgain) {
  st::UpdateState s;
  s.auto_check = false;
  seed(s);
  Running r(options());
  EXPECT_EQ(r.app.update_loop()->state().latest_version, std::nullopt);  // no check at start
  r.pilot.press("ctrl+u");
  ASSERT_TRUE(r.panel_open());
  r.pilot.click("#btn-enable");
  r.settle();
  EXPECT_TRUE(st::load_state(std::nullopt).auto_check);
  EXPECT_THAT(r.toast_texts(), ::testing::Contains("Automatic update checks are on: at start and once a day"));
  EXPECT_THAT(r.title(), HasSubstr("1.5.0"));  // the check that was due ran
}

TEST_F(UpdatesWiring, FailedUpdateShowsTheErrorLog) {
  st::UpdateState s;
  s.auto_check = false;
  checker::mark_failed(s, "stage", "stage(deps): no matching distribution");
  seed(s);
  testsupport::write_text(wh::last_error_log_path(), "\n--- stage(deps) @ 2026-12-15T00:00:00 ---\n$ pip\nexit 1\nERROR: \x1b[31mno\n");
  Running r(options());
  EXPECT_THAT(r.title(), HasSubstr("\u26a0 \u66f4\u65b0\u5931\u8d25"));

  r.pilot.press("ctrl+u");
  r.pilot.click("#btn-view-log");
  r.pilot.pause();
  auto* log = dynamic_cast<UpdateLogScreen*>(&r.app.screen());
  ASSERT_NE(log, nullptr);
  const std::string shown = log->query_one<termui::Static>("#update-log-text").text().plain();
  EXPECT_THAT(shown, HasSubstr("--- stage(deps) @ 2026-12-15T00:00:00 ---"));
  EXPECT_THAT(shown, HasSubstr("ERROR: \ufffd[31mno"));  // the escape is not passed to the terminal
  EXPECT_THAT(log->query_one<termui::Static>("#update-log-path").text().plain(), HasSubstr("last-error.log"));
  // And it is on the screen, not only in the widget.
  std::string screen;
  for (const auto& row : r.pilot.rows()) screen += row + "\n";
  EXPECT_THAT(screen, HasSubstr("Updater error log"));
  EXPECT_THAT(screen, HasSubstr("--- stage(deps) @ 2026-12-15T00:00:00 ---"));
  EXPECT_THAT(screen, HasSubstr("Close"));
  r.pilot.press("escape");
  r.pilot.pause();
  EXPECT_EQ(dynamic_cast<UpdateLogScreen*>(&r.app.screen()), nullptr);
  EXPECT_EQ(r.app.update_loop()->state().phase, Phase::FAILED);
}

TEST_F(UpdatesWiring, DirectUpgradeWithTheStagedReleaseGone) {
  const fs::path staged = wh::staged_dir("1.5.0");
  st::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.5.0";
  checker::mark_staged_ready(s, "1.5.0", staged.string());
  seed(s);
  fs::remove_all(staged);
  // An install that can update (the record, from an older build, names no
  // environment): a build that cannot leaves staged releases alone.
  TempDir env;
  fs::create_directories(env / "bin");
  testsupport::write_text(env / "bin" / "python", "");
  auto o = options();
  o.updates->make_backend = [python = (env / "bin" / "python").string()] {
    return std::make_unique<wh::PipBackend>(python);
  };
  Running r(std::move(o));
  EXPECT_THAT(r.title(), HasSubstr("\u25cf \u5347\u7ea7\u5230 1.5.0"));

  r.pilot.click("#update-badge");  // staged: straight to the upgrade, no panel
  r.settle();
  EXPECT_FALSE(r.panel_open());
  // The offer comes back in its place.
  EXPECT_EQ(r.app.update_loop()->state().phase, Phase::UPDATE_AVAILABLE);
  EXPECT_EQ(st::load_state(std::nullopt).phase, Phase::UPDATE_AVAILABLE);
  EXPECT_THAT(r.toast_texts(), ::testing::Contains("The staged update was gone and has been discarded"));
  EXPECT_THAT(r.title(), HasSubstr("\u25cf 1.5.0 \u53ef\u7528"));
}


// The last error's reason is on the screen, not cut off behind the long
// address of the feed that failed: the line wraps within the panel.
TEST_F(UpdatesWiring, TheLastErrorsReasonIsOnScreen) {
  st::UpdateState s;
  s.auto_check = false;
  s.record_error("feed",
                 "manifest https://quorvel.dev/updates/manifest.json?channel=stable&client=quorvel-dashboard: "
                 "network: could not resolve host; package index https://pypi.org/pypi/quorvel/json: http 503");
  seed(s);
  Running r(options());
  r.pilot.press("ctrl+u");
  r.pilot.pause();
  ASSERT_TRUE(r.panel_open());
  std::string screen;
  for (const auto& row : r.pilot.rows()) screen += row + "\n";
  EXPECT_THAT(screen, HasSubstr("上次错误"));
  EXPECT_THAT(screen, HasSubstr("could not resolve host"));
  EXPECT_THAT(screen, HasSubstr("http 503"));
}

// The bug report's note of what it captures is read to its end.
TEST_F(UpdatesWiring, TheBugReportsCaptureNoteIsOnScreen) {
  Running r(options());
  r.pilot.press("b");
  r.pilot.pause();
  std::string screen;
  for (const auto& row : r.pilot.rows()) screen += row + "\n";
  EXPECT_THAT(screen, HasSubstr("The report captures"));
  EXPECT_THAT(screen, HasSubstr("recording is on."));
}

// A start while an install a killed start left running is slow (here its
// pip is stopped): the dashboard draws at once, says what it waits for, its
// keys work, and the install is left alone.
TEST_F(UpdatesWiring, AStartDuringASlowInstallLeftRunningDrawsAtOnce) {
  const fs::path staged = wh::staged_dir("1.5.0");
  testsupport::write_text(staged / "quorvel-1.5.0-py3-none-any.whl", "wheel");
  TempDir env;
  fs::create_directories(env / "bin");
  testsupport::write_text(env / "pyvenv.cfg", "home = /usr/bin\n");
  st::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.5.0";
  checker::mark_staged_ready(s, "1.5.0", staged.string(), std::nullopt, env.path().string());
  checker::mark_applying(s);
  seed(s);
  base::Child pip = base::spawn({"/bin/sh", "-c", "kill -STOP $$; exit 0", "sh", "pip", "install", "--find-links",
                                 staged.string(), "quorvel==1.5.0"});
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return wh::pips_using(staged) == std::vector<int>{pip.pid()}; }));

  Running r(options());
  EXPECT_THAT(r.title(), HasSubstr("\u2699 \u5e94\u7528\u4e2d 1.5.0"));
  EXPECT_THAT(r.toast_texts(), ::testing::Contains("Quorvel 1.5.0 is being installed into " + env.path().string() +
                                                   " by a start that was ended; its result is read when it finishes"));
  r.pilot.press("ctrl+u");
  ASSERT_TRUE(r.panel_open());
  std::string screen;
  for (const auto& row : r.pilot.rows()) screen += row + "\n";
  EXPECT_THAT(screen, HasSubstr("\u4e0a\u6b21\u542f\u52a8\u7559\u4e0b\u7684 pip \u6b63\u5728\u5b89\u88c5 1.5.0"));
  r.pilot.press("escape");
  r.settle();
  EXPECT_FALSE(r.panel_open());
  EXPECT_EQ(wh::pips_using(staged), std::vector<int>{pip.pid()});  // untouched
  EXPECT_EQ(st::load_state(std::nullopt).phase, Phase::APPLYING);
  pip.send_signal(SIGKILL);
  pip.wait();
}

// The error log opens at the last run's reason, newest record first, and
// scrolls from the keyboard.
TEST_F(UpdatesWiring, TheErrorLogOpensAtTheReasonAndScrollsFromTheKeyboard) {
  st::UpdateState s;
  s.auto_check = false;
  checker::mark_failed(s, "stage", "stage(main): the download was cut short");
  seed(s);
  std::string log = "\n--- stage(main) @ 2026-12-15T00:00:00 ---\n$ pip old\nexit 1\nold reason\n";
  log += "\n--- stage(main) @ 2026-12-16T00:00:00 ---\n$ pip new\nexit 2\nTraceback (most recent call last):\n";
  for (int i = 0; i < 40; ++i) log += "  File \"pip/x.py\", line " + std::to_string(i) + ", in f\n";
  log += "ERROR: the last line\n";
  testsupport::write_text(wh::last_error_log_path(), log);
  Running r(options());
  r.pilot.press("ctrl+u");
  r.pilot.click("#btn-view-log");
  r.pilot.pause();
  auto* screen = dynamic_cast<UpdateLogScreen*>(&r.app.screen());
  ASSERT_NE(screen, nullptr);
  auto rows = [&] {
    std::string out;
    for (const auto& row : r.pilot.rows()) out += row + "\n";
    return out;
  };
  const std::string first = rows();
  EXPECT_THAT(first, HasSubstr("Reason: stage(main): the download was cut short"));
  EXPECT_THAT(first, HasSubstr("--- stage(main) @ 2026-12-16T00:00:00 ---"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("2026-12-15")));
  auto& scroll = screen->query_one<termui::VerticalScroll>("#update-log-scroll");
  EXPECT_EQ(scroll.scroll_y(), 0);
  r.pilot.press("down");
  r.pilot.pause();
  EXPECT_EQ(scroll.scroll_y(), 1);
  r.pilot.press("end");
  r.pilot.pause();
  EXPECT_EQ(scroll.scroll_y(), scroll.max_scroll_y());
  EXPECT_GT(scroll.scroll_y(), 1);
  EXPECT_THAT(rows(), HasSubstr("old reason"));
  r.pilot.press("home");
  r.pilot.pause();
  EXPECT_EQ(scroll.scroll_y(), 0);
}

}  // namespace
}  // namespace quorvel::tui::app
