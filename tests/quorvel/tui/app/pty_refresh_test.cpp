// The preview of a session typed into is refreshed by its connection's
// reports, which the drain thread makes at most once per throttle interval:
// the end of a burst must still be captured, and a session not on screen
// costs no capture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"

namespace quorvel::tui::app {
namespace {

namespace tmux = core::tmux;
namespace ml = core::masterline;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

// The throttle's clock stands still: a connection reports its first output
// and nothing after it.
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
    return o;
  }

  TmuxServer tmux;
};

TEST_F(PtyRefreshTest, AReportCapturesNowAndOnceMoreAfterTheThrottleInterval) {
  tmux::create_session("typed", "cat");
  tmux::create_session("other", "cat");
  QuorvelApp app(options());
  termui::Pilot pilot(app, {120, 30});
  app.refresh_sessions_now();
  pilot.pause();
  app.session_list()._select("typed");
  pilot.pause();
  ASSERT_TRUE(app.enter_interactive());
  ASSERT_EQ(app.pool().conns().size(), 1u);
  const auto conn = app.pool().conns().front().second;
  // The attach client's first redraw: the one report this connection makes.
  ASSERT_TRUE(wait_until([&] { return conn->last_callback_time() != 0.0; }));

  // One capture for the report and one a little after it, which shows
  // output that came too soon after the report to bring one of its own.
  const int before = app.captures_started();
  pilot.pause(ml::output_debounce_secs() + 0.2);
  EXPECT_EQ(app.captures_started(), before + 2);
  pilot.pause(0.2);
  EXPECT_EQ(app.captures_started(), before + 2);

  // A report of a session not on screen captures nothing, now or later.
  app.on_pty_output("other");
  pilot.pause(ml::output_debounce_secs() + 0.2);
  EXPECT_EQ(app.captures_started(), before + 2);
}

}  // namespace
}  // namespace quorvel::tui::app
