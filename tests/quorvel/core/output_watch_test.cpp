// The output watch against a real tmux server.
#include "quorvel/core/output_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "quorvel/core/tmux.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace tmux = quorvel::core::tmux;
using quorvel::core::masterline::OutputWatch;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

// A pane that prints in bursts, each report answered with resume() as the
// host does before a capture: the user's tmux server lives through it and
// every burst is reported.
TEST(OutputWatch, BurstsAndResumesLeaveTheServerRunning) {
  TmuxServer server;
  tmux::create_session("burst", "while :; do seq 1 200; sleep 0.02; done");
  const auto pane = tmux::get_pane_id("burst");
  ASSERT_TRUE(pane);
  std::atomic<int> reports{0};
  OutputWatch watch([&](const std::string& name) { reports += name == "burst"; }, 0.0);
  ASSERT_TRUE(watch.watch("burst", *pane));
  auto alive = [&] { return server.run({"has-session", "-t", "=quorvel-burst"}).returncode == 0; };
  int rounds = 0;
  for (; rounds < 100 && alive(); ++rounds) {
    const int seen = reports.load();
    watch.resume();
    if (!wait_until([&] { return reports.load() > seen; }, 10)) break;
  }
  EXPECT_TRUE(alive());
  EXPECT_EQ(rounds, 100);
}

}  // namespace
