// Entering Interactive Mode while a control client of ours is starting on a
// stopped tmux server: the attach waits for the gate, and that wait never
// holds the interface. The dashboard (the probe beside this test) runs in a
// real terminal, a pane of a tmux server of its own; the sessions live on
// another server, which the test stops. In the dashboard's process the test
// holds the gate as a control client of ours that starts holds it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "quorvel/core/tmux.hpp"
#include "support/dashboard_pane.hpp"
#include "support/tmux_server.hpp"

namespace quorvel::tui::app {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::wait_until;

class InteractiveEntry : public ::testing::Test, protected quorvel::testing::DashboardPane {
 protected:
  ~InteractiveEntry() override { resume(); }

  // The dashboard with the given bound of an attach's wait for the gate.
  void start_app(const std::string& gate_wait) {
    const fs::path script = agents.dir() / "entry-app.sh";
    std::ofstream(script) << "#!/bin/sh\nQUORVEL_ENTRY_DIR='" << agents.dir().string() << "' QUORVEL_ENTRY_GATE_WAIT='"
                          << gate_wait << "' exec '" << QUORVEL_TEST_BINARY_DIR
                          << "/tests/quorvel_tui_app_interactive_entry_probe'\n";
    fs::permissions(script, fs::perms::owner_all);
    start(script.string(), false);
  }

  std::unique_ptr<quorvel::testing::ByteRecorder> recorder(const std::string& name) {
    auto rec = std::make_unique<quorvel::testing::ByteRecorder>(agents.dir());
    core::tmux::create_session(name, rec->command());
    EXPECT_TRUE(rec->wait_ready());
    return rec;
  }

  // The gate held in the dashboard as by a control client that starts.
  void hold() {
    std::ofstream(agents.dir() / "hold") << "\n";
    ASSERT_TRUE(wait_until([&] { return fs::exists(agents.dir() / "held"); }));
  }
  void release() { std::ofstream(agents.dir() / "release") << "\n"; }

  void stop_server() {
    const std::string pid = agents.check({"display-message", "-p", "#{pid}"});
    server_ = static_cast<pid_t>(std::stol(pid));
    ASSERT_EQ(0, ::kill(server_, SIGSTOP));
  }
  void resume() {
    if (server_ > 0) ::kill(server_, SIGCONT);
    server_ = -1;
  }

  bool shows(const std::string& text) { return screen().find(text) != std::string::npos; }

  pid_t server_ = -1;
};

// The gate comes in time: the entry is made, and every key typed while it
// waited (in the read of the `i` or of a switch, and after it) reaches the
// session, none runs as a dashboard key.
TEST_F(InteractiveEntry, KeysTypedWhileTheEntryWaitsReachTheSessionOnceItIsMade) {
  auto one = recorder("one");
  auto other = recorder("other");
  start_app("60");
  ASSERT_TRUE(wait_text("other"));
  click_text("one");
  ASSERT_TRUE(wait_text("i/Enter interactive"));
  ASSERT_NO_FATAL_FAILURE(hold());
  ASSERT_NO_FATAL_FAILURE(stop_server());

  send_bytes("ihello");
  // The interface answers while the attach waits: it says what it waits for.
  ASSERT_TRUE(wait_text("Waiting for tmux: entering 'one'")) << screen();
  send_bytes("xnq");
  EXPECT_TRUE(wait_until([&] { return shows("Waiting for tmux: entering 'one'"); }));

  release();
  resume();
  EXPECT_TRUE(one->wait_for(8)) << "one got " << one->bytes();
  EXPECT_EQ(one->bytes(), "helloxnq");
  EXPECT_EQ(other->bytes(), "");
  ASSERT_TRUE(wait_text("INTERACTIVE"));
  for (const char* text : {"Name:", "Stop this session?", "APP-ENDED", "Cannot attach"})
    EXPECT_FALSE(shows(text)) << text << " in\n" << screen();

  // Alt+Down to a session not attached yet, keys behind it in the same
  // read: they are the next session's once its entry is made.
  ASSERT_NO_FATAL_FAILURE(hold());
  send_bytes("\x1b[1;3Bxyz");
  ASSERT_TRUE(wait_text("Waiting for tmux: entering 'other'")) << screen();
  release();
  EXPECT_TRUE(other->wait_for(3)) << "other got " << other->bytes();
  EXPECT_EQ(other->bytes(), "xyz");
  EXPECT_EQ(one->bytes(), "helloxnq");
  EXPECT_TRUE(wait_text("INTERACTIVE"));
}

// The gate does not come within the bound: the entry fails with the reason,
// what was typed meanwhile goes nowhere (it never runs as a dashboard key),
// and the keyboard is the dashboard's again.
TEST_F(InteractiveEntry, AnEntryNotHadInTimeFailsWithTheReasonAndRunsNothingTyped) {
  auto two = recorder("two");
  start_app("1");
  ASSERT_TRUE(wait_text("two"));
  click_text("two");
  ASSERT_TRUE(wait_text("i/Enter interactive"));
  ASSERT_NO_FATAL_FAILURE(hold());
  ASSERT_NO_FATAL_FAILURE(stop_server());

  send_bytes("ixn");
  ASSERT_TRUE(wait_text("Waiting for tmux: entering 'two'")) << screen();
  ASSERT_TRUE(wait_text("Cannot attach to 'two'")) << screen();
  EXPECT_TRUE(wait_text("within 1 s")) << screen();
  ASSERT_TRUE(wait_text("i/Enter interactive")) << screen();
  for (const char* text : {"INTERACTIVE", "Name:", "Stop this session?"})
    EXPECT_FALSE(shows(text)) << text << " in\n" << screen();

  release();
  resume();
  keys({"n"});
  EXPECT_TRUE(wait_text("Name:")) << screen();
  EXPECT_EQ(two->bytes(), "");
}

}  // namespace
}  // namespace quorvel::tui::app
