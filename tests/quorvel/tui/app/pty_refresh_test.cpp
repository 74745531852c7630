// The preview of a session typed into is refreshed by its connection's
// reports, which the drain thread makes at most once per throttle interval:
// the end of a burst must still be captured, and a session not on screen
// costs no capture. Captures of one session start spaced apart, so a
// streaming session is not captured back to back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"
#include "support/dashboard_app.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"

namespace quorvel::tui::app {
namespace {

namespace tmux = core::tmux;
namespace ml = core::masterline;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

// The throttle's clock stands still: a connection reports its first output
// and nothing after it. The capture clock moves only when a case moves it.
class PtyRefreshTest : public ::testing::Test {
 protected:
  PtyRefreshTest() {
    setenv("SHELL", "/bin/sh", 1);
    ml::detail::set_mono_clock([] { return 1000.0; });
  }
  ~PtyRefreshTest() override { ml::detail::set_mono_clock(nullptr); }

  AppOptions options() const {
    AppOptions o;
    o.store_path = tmux.dir() / "sessions.json";
    o.start_workers = false;
    o.capture_clock = [this] { return now; };
    return o;
  }

  // The app on a selected session, its first capture shown.
  void select(QuorvelApp& app, termui::Pilot& pilot, const std::string& name) {
    app.roster().refresh_now();
    pilot.pause();
    app.session_list().select(name);
    pilot.pause();
    ASSERT_TRUE(wait_until([&] {
      pilot.pause();
      return app.preview().has_session() && !app.preview().last_content().empty();
    }));
  }

  TmuxServer tmux;
  double now = 1000.0;
};

TEST_F(PtyRefreshTest, AReportCapturesNowAndOnceMoreAfterTheThrottleInterval) {
  tmux::create_session("typed", "cat");
  tmux::create_session("other", "cat");
  QuorvelApp app(options());
  termui::Pilot pilot(app, {120, 30});
  select(app, pilot, "typed");
  ASSERT_TRUE(quorvel::testing::enter_interactive_now(app, pilot));
  ASSERT_EQ(app.interactive_mode().pool().conns().size(), 1u);
  const auto conn = app.interactive_mode().pool().conns().front().second;
  // The attach client's first redraw reports output through the connection.
  ASSERT_TRUE(wait_until([&] { return conn->last_callback_time() != 0.0; }));
  // On a loaded machine that redraw may come in pieces: wait until neither
  // reports nor captures have moved for longer than the throttle interval.
  ASSERT_TRUE(wait_until(
      [&] {
        const double reported = conn->last_callback_time();
        const int started = app.feed().captures_started();
        pilot.pause(ml::output_debounce_secs() + 0.3);
        return conn->last_callback_time() == reported && app.feed().captures_started() == started;
      },
      60.0));

  // One capture for a report and one a little after it, which shows
  // output that came too soon after the report to bring one of its own.
  const int before = app.feed().captures_started();
  app.feed().output("typed");
  // Waited for, not slept on: a loaded machine may start the second late.
  EXPECT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return app.feed().captures_started() >= before + 2;
  }));
  pilot.pause(ml::output_debounce_secs() + 0.2);
  EXPECT_EQ(app.feed().captures_started(), before + 2);

  // A report of a session not on screen captures nothing, now or later.
  app.feed().output("other");
  pilot.pause(ml::output_debounce_secs() + 0.2);
  EXPECT_EQ(app.feed().captures_started(), before + 2);
}

// Reports made without the app's loop running in between all fall inside
// the spacing whatever the machine's load; the clock then moves past it.
TEST_F(PtyRefreshTest, ABurstOfReportsCapturesAtMostTwiceAndShowsItsEnd) {
  tmux::create_session("typed", "cat");
  QuorvelApp app(options());
  termui::Pilot pilot(app, {120, 30});
  select(app, pilot, "typed");
  const auto pane = tmux::get_pane_id("typed");
  ASSERT_TRUE(pane);
  auto pane_shows = [&](const std::string& text) {
    return wait_until([&] {
      auto frame = tmux::capture_frame(*pane);
      return frame && frame->ansi_content.find(text) != std::string::npos;
    });
  };

  now += 10.0;
  const int before = app.feed().captures_started();
  for (int i = 0; i < 20; ++i) {
    if (i == 10) {
      tmux::send_keys("typed", "burst-start", true);
      ASSERT_TRUE(pane_shows("burst-start"));
    }
    app.feed().output("typed");
  }
  tmux::send_keys("typed", "burst-end", true);
  ASSERT_TRUE(pane_shows("burst-end"));
  app.feed().output("typed");
  now += 10.0;
  pilot.pause(ml::output_debounce_secs() + 0.3);
  EXPECT_LE(app.feed().captures_started(), before + 2);
  EXPECT_GT(app.feed().captures_started(), before);
  EXPECT_NE(app.preview().last_content().find("burst-end"), std::string::npos);

  // Requests inside the spacing wait for its end and make one capture,
  // which shows the last state.
  pilot.pause(0.1);
  const int spaced = app.feed().captures_started();
  tmux::send_keys("typed", "spaced-end", true);
  ASSERT_TRUE(pane_shows("spaced-end"));
  for (int i = 0; i < 5; ++i) app.feed().request("typed");
  EXPECT_EQ(app.feed().captures_started(), spaced);
  pilot.pause(0.2);
  EXPECT_EQ(app.feed().captures_started(), spaced + 1);
  EXPECT_NE(app.preview().last_content().find("spaced-end"), std::string::npos);

  // Past a quiet spell a report captures at once, before the loop runs.
  now += 10.0;
  const int quiet = app.feed().captures_started();
  app.feed().output("typed");
  EXPECT_EQ(app.feed().captures_started(), quiet + 1);
  pilot.pause(ml::output_debounce_secs() + 0.3);
}

// On real clocks, typed into: the end of each burst reaches the preview
// through the connection's own reports (the feed arms no trailing capture
// for them), whatever spacing the feed has asked the connection for.
TEST_F(PtyRefreshTest, AnInteractiveBurstShowsItsEndThroughTheConnectionsReports) {
  ml::detail::set_mono_clock(nullptr);
  tmux::create_session("typed", "cat");
  AppOptions o = options();
  o.capture_clock = {};
  QuorvelApp app(o);
  termui::Pilot pilot(app, {120, 30});
  select(app, pilot, "typed");
  ASSERT_TRUE(quorvel::testing::enter_interactive_now(app, pilot));
  ASSERT_EQ(app.interactive_mode().pool().conns().size(), 1u);
  const auto conn = app.interactive_mode().pool().conns().front().second;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string mark = "burst-end-" + std::to_string(round);
    std::string burst;
    for (int i = 0; i < 60; ++i) burst += "line " + std::to_string(i) + "\r";
    conn->send_raw(burst + mark + "\r");
    EXPECT_TRUE(wait_until([&] {
      pilot.pause(0.02);
      return app.preview().last_content().find(mark) != std::string::npos;
    }));
  }
}

}  // namespace
}  // namespace quorvel::tui::app

namespace quorvel::tui::app {
namespace {

// The app with its worker threads, the output watch among them.
class OutputWatchRefresh : public ::testing::Test {
 protected:
  OutputWatchRefresh() { setenv("SHELL", "/bin/sh", 1); }

  AppOptions options(double list_interval, double poll_interval) const {
    AppOptions o;
    o.store_path = tmux.dir() / "sessions.json";
    o.list_interval = list_interval;
    o.poll_interval = poll_interval;
    return o;
  }

  // Selects the session once the list shows it, and only it.
  static void select(QuorvelApp& app, termui::Pilot& pilot, const std::string& name) {
    ASSERT_TRUE(wait_until([&] {
      pilot.pause(0.02);
      return app.session_list().names() == std::vector<std::string>{name};
    }));
    app.session_list().select(name);
  }

  static bool shown(QuorvelApp& app, termui::Pilot& pilot, const std::string& text) {
    return wait_until([&] {
      pilot.pause(0.02);
      return app.preview().last_content().find(text) != std::string::npos;
    });
  }

  // The captures started, once those still asked for (one held by the
  // spacing, the trailing one) have started and none has for a while.
  static int settled(QuorvelApp& app, termui::Pilot& pilot) {
    int started = -1;
    for (int i = 0; i < 20 && started != app.feed().captures_started(); ++i) {
      started = app.feed().captures_started();
      pilot.pause(0.4);
    }
    return started;
  }

  // Control clients attached to the session that get its output (the
  // listing's own connection gets none).
  int watching_clients(const std::string& session) const {
    const std::string out = tmux.run({"list-clients", "-t", "=quorvel-" + session, "-F",
                                      "#{client_control_mode} #{client_flags}"})
                                .stdout_text;
    int n = 0;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = out.substr(at, nl - at);
      n += line.starts_with("1 ") && line.find("no-output") == std::string::npos;
    }
    return n;
  }

  TmuxServer tmux;
};

// In normal mode the selected session's output is reported as it comes,
// not found by the next pane query: with the poll and the pane query too
// far apart to ever run again, output after a quiet spell still shows.
TEST_F(OutputWatchRefresh, ASelectedSessionsOutputShowsWithoutThePoll) {
  tmux::create_session("quiet", "cat");
  QuorvelApp app(options(1000.0, 1000.0));
  termui::Pilot pilot(app, {120, 30});
  select(app, pilot, "quiet");
  // Shown, and the watching client attached (tmux lists it).
  ASSERT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return app.preview().has_session() && app.feed().captures_started() > 0 && watching_clients("quiet") == 1;
  }));
  for (const char* text : {"first-output", "after-a-while"}) {
    tmux.check({"send-keys", "-t", "=quorvel-quiet:", "-l", text});
    EXPECT_TRUE(shown(app, pilot, text)) << text;
  }
  // Home: nothing watched, nothing captured for the session's output.
  app.select_session(std::nullopt);
  const int home = settled(app, pilot);
  tmux.check({"send-keys", "-t", "=quorvel-quiet:", "-l", "unseen"});
  pilot.pause(0.3);
  EXPECT_EQ(app.feed().captures_started(), home);
}

// Typed into, a session's output is reported by its connection: the watching
// client stays attached (nothing to start or stop while typing) but paused,
// so tmux does not send it every output for nothing. The throttle's clock
// stands still, so the connection reports only its first redraw; a capture
// after that comes from the watch, until the clock moves on.
TEST_F(OutputWatchRefresh, TheWatchStaysAttachedButPausedWhileAConnectionReports) {
  // The throttle's clock: frozen, then running at the steady clock's pace
  // from a time past the frozen one, whatever the machine's uptime.
  struct Clock {
    Clock() { ml::detail::set_mono_clock([] { return 1000.0; }); }
    ~Clock() { ml::detail::set_mono_clock(nullptr); }
    static double steady() {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void run_from(double start) {
      offset().store(start - steady());
      ml::detail::set_mono_clock([] { return steady() + offset().load(); });
    }
    static std::atomic<double>& offset() {
      static std::atomic<double> o{0.0};
      return o;
    }
  } clock;
  tmux::create_session("typed", "cat");
  QuorvelApp app(options(0.05, 0.02));
  termui::Pilot pilot(app, {120, 30});
  auto watchers = [&] { return watching_clients("typed"); };
  select(app, pilot, "typed");
  ASSERT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return app.preview().has_session() && watchers() == 1;
  }));
  ASSERT_TRUE(quorvel::testing::enter_interactive_now(app, pilot));
  ASSERT_EQ(app.interactive_mode().pool().conns().size(), 1u);
  const auto conn = app.interactive_mode().pool().conns().front().second;
  ASSERT_TRUE(wait_until([&] { return conn->last_callback_time() != 0.0; }));
  // The watch reports the first output, then pauses and stays paused.
  tmux.check({"send-keys", "-t", "=quorvel-typed:", "-l", "first-output"});
  EXPECT_TRUE(shown(app, pilot, "first-output"));
  const int quiet = settled(app, pilot);
  tmux.check({"send-keys", "-t", "=quorvel-typed:", "-l", "unreported"});
  ASSERT_TRUE(wait_until([&] {
    return tmux.run({"capture-pane", "-p", "-t", "=quorvel-typed:"}).stdout_text.find("unreported") !=
           std::string::npos;
  }));
  pilot.pause(0.5);
  EXPECT_EQ(app.feed().captures_started(), quiet);
  EXPECT_EQ(watchers(), 1);
  // The connection's clock runs again, from well past the frozen time: it
  // reports the output held back, which shows. A clock frozen anew would
  // allow one report only, and output after it would stay unreported.
  clock.run_from(2000.0);
  EXPECT_TRUE(shown(app, pilot, "unreported"));
  // Output after that report is reported in its turn.
  tmux.check({"send-keys", "-t", "=quorvel-typed:", "-l", "while-typed-into"});
  EXPECT_TRUE(shown(app, pilot, "while-typed-into"));
  EXPECT_EQ(watchers(), 1);
}

}  // namespace
}  // namespace quorvel::tui::app
