// Our control connections against a real tmux server: clients that start and
// end in a loop while sessions come and go leave the server running; a
// client ends as its state says (one its stopped server owes a reply is left
// to end, and its connection starts no other meanwhile); session changes run
// only through their own runner.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/core/output_watch.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_client.hpp"
#include "quorvel/core/tmux_control.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace qc = quorvel::core::tmux_control;
namespace qt = quorvel::core::tmux;
using quorvel::core::masterline::OutputWatch;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

TEST(ConnectionEnds, ControlClientsStartingWhileSessionsComeAndGoLeaveTheServerRunning) {
  TmuxServer server;
  qt::create_session("keep", "sleep 600");
  const auto keep = qt::get_pane_id("keep");
  ASSERT_TRUE(keep);
  auto alive = [&] { return server.run({"has-session", "-t", "=quorvel-keep"}).returncode == 0; };

  std::atomic<bool> churning{true};
  std::thread churn([&] {
    const auto tmux = qt::get_server();
    for (int i = 0; i < 100 && alive(); ++i) {
      try {
        tmux.new_session("churn" + std::to_string(i), std::nullopt, false, {}, 80, 24).kill();
      } catch (const std::exception&) {
        break;  // the server went: the check below says so
      }
    }
    churning = false;
  });
  // Connections and watches that start, answer and end as fast as they can.
  std::thread watches([&] {
    while (churning) {
      OutputWatch watch([](const std::string&) {}, 0.0);
      watch.watch("keep", *keep);
      wait_until([&] { return !churning || !watch.watching("keep"); }, 0.05);
      watch.stop();
    }
  });
  int answered = 0;
  while (churning) {
    qc::Connection conn(qt::_tmux_cmd({}));
    answered += conn.run({"display-message", "-p", "x"}, 5.0, *keep).status == qc::Connection::Status::Ok;
    conn.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  churn.join();
  watches.join();
  EXPECT_TRUE(alive());
  qc::Connection conn(qt::_tmux_cmd({}));
  EXPECT_TRUE(wait_until([&] {
    return conn.run({"display-message", "-p", "x"}, 5.0, *keep).status == qc::Connection::Status::Ok;
  }, 10.0));
  RecordProperty("connections_answered_while_churning", answered);
}

class ConnectionEndsStopped : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::create_session("keep", "sleep 600");
    const auto pane = qt::get_pane_id("keep");
    ASSERT_TRUE(pane);
    pane_ = *pane;
    server_pid_ = static_cast<pid_t>(std::stol(server_.check({"display-message", "-p", "#{pid}"})));
  }
  void TearDown() override { ::kill(server_pid_, SIGCONT); }

  bool alive() { return server_.run({"has-session", "-t", "=quorvel-keep"}).returncode == 0; }
  static bool exited(pid_t pid) { return ::kill(pid, 0) != 0; }
  qc::Connection::Status ask(qc::Connection& conn, double timeout_s) {
    return conn.run({"display-message", "-p", "x"}, timeout_s, pane_).status;
  }
  // Our control clients the server lists.
  int control_clients() {
    const std::string out = server_.run({"list-clients", "-F", "#{client_control_mode}"}).stdout_text;
    return static_cast<int>(std::count(out.begin(), out.end(), '1'));
  }

  TmuxServer server_;
  std::string pane_;
  pid_t server_pid_ = 0;
};

// How a client of ours ends follows the state it is in (client_life.hpp):
// one that answers, or one that failed, is ended at once; one dropped while
// its stopped server owes it a reply is never killed: it lives on, its
// connection starts no other client meanwhile, and it ends by itself once
// the server reads again.
TEST_F(ConnectionEndsStopped, AClientEndsAsItsStateSays) {
  using Status = qc::Connection::Status;
  struct Case {
    const char* name;
    bool stall;   // a command given up on while the server is stopped: its reply owed
    bool failed;  // then the client dies (killed by someone else)
  };
  const std::vector<Case> cases = {
      {"attached, dropped", false, false},
      {"owed, dropped", true, false},
      {"owed, failed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wait_until([&] { return control_clients() == 0; }, 30.0));
    qc::Connection conn(qt::_tmux_cmd({}));
    ASSERT_EQ(ask(conn, 10.0), Status::Ok);
    const auto pid = conn.client_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(0, ::kill(server_pid_, SIGSTOP));
    if (c.stall) {
      ASSERT_EQ(ask(conn, 0.5), Status::TimedOut);
    }
    if (c.failed) {
      // Its server holds its output open: the end shows once the server runs again.
      ASSERT_EQ(0, ::kill(*pid, SIGKILL));
      ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
      EXPECT_TRUE(wait_until([&] { return ask(conn, 0.5) == Status::NotThere && !conn.client_pid(); }, 30.0));
    } else {
      conn.close();
    }
    if (c.stall && !c.failed) {
      // Past the time an ender would have killed it, it still runs, and the
      // connection starts no other client beside it (the process path serves).
      std::this_thread::sleep_for(std::chrono::duration<double>(3 * qc::RESET_WAIT_S));
      EXPECT_FALSE(exited(*pid)) << "a client its stopped server owed a reply was ended";
      EXPECT_EQ(ask(conn, 0.5), Status::NotThere);
      EXPECT_FALSE(conn.client_pid());
    } else if (!c.failed) {
      EXPECT_TRUE(wait_until([&] { return exited(*pid); }, 30.0));
    }
    ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
    // It ends by itself (what the server still writes to it is read), and the connection starts again.
    EXPECT_TRUE(wait_until([&] { return exited(*pid); }, 30.0));
    EXPECT_TRUE(wait_until([&] { return ask(conn, 5.0) == Status::Ok; }, 30.0));
    EXPECT_TRUE(alive());
  }
}

// The plain runners refuse a session-changing command, written in full, as
// an alias or as a prefix, first or after ';': it runs only through
// Server::run_change.
TEST(ConnectionEnds, PlainRunnersRefuseSessionChanges) {
  TmuxServer server;
  qt::create_session("keep", "sleep 600");
  const auto keep = qt::get_pane_id("keep");
  ASSERT_TRUE(keep);
  const auto tmux = qt::get_server();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"kill-session", "-t", "=quorvel-keep"},
           {"kill-ses", "-t", "=quorvel-keep"},
           {"new", "-d"},
           {"display-message", "-p", "x", ";", "rename-session", "-t", "=quorvel-keep", "other"},
           {"resize-window", "-x", "10"}}) {
    EXPECT_THROW(tmux.run(args), std::logic_error) << args[0];
    EXPECT_THROW(qt::detail::run_bounded(args, 5.0), std::logic_error) << args[0];
    EXPECT_THROW(qt::detail::run_hot(args, 5.0, *keep), std::logic_error) << args[0];
  }
  EXPECT_EQ(server.session_names(), std::vector<std::string>{"quorvel-keep"});
  tmux.run_change(quorvel::core::tmux_client::ChangeCommand("rename-session", {"-t", "=quorvel-keep", "quorvel-kept"}));
  EXPECT_EQ(server.session_names(), std::vector<std::string>{"quorvel-kept"});
  EXPECT_EQ(tmux.run({"display-message", "-p", "x"}), "x\n");
}

}  // namespace
