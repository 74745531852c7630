// Nothing of the dashboard's outlives it, however it ends: its own control
// clients and its attach clients leave the user's tmux server, which then
// ends on kill-server. The real program on a PTY of the test's own
// (support/dashboard_pty), its server stopped at the end in some cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "support/dashboard_pty.hpp"
#include "support/tmux_server.hpp"

namespace {

using quorvel::testing::ByteRecorder;
using quorvel::testing::DashboardPty;
using quorvel::testing::wait_until;

const std::string kProgram = std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel";

enum class End { quit, kill, hang_up };
struct Case {
  const char* name;
  End end;
  bool stopped;  // the tmux server is stopped as the dashboard ends, resumed after
};

class DashboardEnd : public ::testing::TestWithParam<Case> {
 protected:
  ~DashboardEnd() override {
    if (server_ > 0) ::kill(server_, SIGCONT);
  }
  quorvel::testing::TmuxServer tmux;
  pid_t server_ = -1;
};

TEST_P(DashboardEnd, LeavesNoClientOfItsOwnAndTheServerCanEnd) {
  const Case c = GetParam();
  ByteRecorder rec(tmux.dir());
  quorvel::core::tmux::create_session("e1", rec.command());
  ASSERT_TRUE(rec.wait_ready());
  // A session that prints all along: the output watch takes its output, so
  // tmux has output queued for our client whenever the dashboard ends.
  quorvel::core::tmux::create_session("e2", "while :; do seq 1 200; sleep 0.02; done");
  server_ = static_cast<pid_t>(std::stol(tmux.check({"display-message", "-p", "#{pid}"})));
  DashboardPty dash(kProgram);
  ASSERT_TRUE(dash.wait_output("e1")) << dash.output();
  // An attach client (Interactive Mode), then back to the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dash.write("j");  // the session selected
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dash.write("i");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dash.write("x");
  ASSERT_TRUE(rec.wait_for(1)) << rec.bytes();
  dash.write("\x1d");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dash.write("j");  // the printing session selected: watched
  // Its clients: ours (quorvel-tmux-c) and the attach client (tmux).
  std::vector<pid_t> clients;
  auto ours = [&] {
    clients.clear();
    bool control = false;
    for (const auto& [pid, name] : quorvel::testing::children_of(dash.pid())) {
      clients.push_back(pid);
      control = control || name == "quorvel-tmux-c";
    }
    return control && clients.size() >= 2;
  };
  ASSERT_TRUE(wait_until(ours, 20.0)) << clients.size() << " clients";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ours();

  if (c.stopped) {
    ASSERT_EQ(0, ::kill(server_, SIGSTOP));
  }
  switch (c.end) {
    case End::quit:
      dash.write("q");
      break;
    case End::kill:
      dash.signal(SIGKILL);
      break;
    case End::hang_up:
      dash.hang_up();
      break;
  }
  ASSERT_TRUE(dash.wait_exit(20.0));
  if (c.stopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(0, ::kill(server_, SIGCONT));
  }
  for (pid_t pid : clients) {
    EXPECT_TRUE(wait_until([&] { return !quorvel::testing::process_alive(pid); }, 10.0)) << "client " << pid << " stays";
  }
  EXPECT_TRUE(wait_until([&] { return tmux.run({"list-clients"}).stdout_text.empty(); }, 10.0))
      << tmux.run({"list-clients"}).stdout_text;
  tmux.run({"kill-server"});
  EXPECT_TRUE(wait_until([&] { return !quorvel::testing::process_alive(server_); }, 10.0)) << "the server stays";
  server_ = -1;
}

INSTANTIATE_TEST_SUITE_P(Ways, DashboardEnd,
                         ::testing::Values(Case{"quit", End::quit, false}, Case{"kill", End::kill, false},
                                           Case{"hang_up", End::hang_up, false},
                                           Case{"quit_stopped", End::quit, true},
                                           Case{"kill_stopped", End::kill, true},
                                           Case{"hang_up_stopped", End::hang_up, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
