// Our control-mode clients and our session changes against a real tmux
// server: tmux 3.3's server crashes when it tells a control client about a
// change (a session made or killed, a client detached) while that client is
// still introducing itself. Clients that start and end in a loop while
// sessions come and go must leave the server running.
#include "quorvel/core/client_gate.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/output_watch.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace gate = quorvel::core::client_gate;
namespace qc = quorvel::core::tmux_control;
namespace qt = quorvel::core::tmux;
using quorvel::core::masterline::OutputWatch;
using quorvel::core::masterline::PtyConnection;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

TEST(ClientGate, ControlClientsStartingWhileSessionsComeAndGoLeaveTheServerRunning) {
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
  // Once tmux is quiet a connection starts again.
  qc::Connection conn(qt::_tmux_cmd({}));
  EXPECT_TRUE(wait_until([&] {
    return conn.run({"display-message", "-p", "x"}, 5.0, *keep).status == qc::Connection::Status::Ok;
  }, 10.0));
  RecordProperty("connections_answered_while_churning", answered);
}

// The gate's own rules, on the real clock with generous margins: a start
// waits for our changes, the quiet time after them and an answer from tmux
// to a command sent after an unconfirmed one; a change waits for a start,
// and is not made when the start does not answer by its deadline; a client
// dropped unanswered keeps starts away (not changes) until it has ended.
TEST(ClientGate, StartsWaitForChangesAndChangesForStarts) {
  gate::answered(gate::steady_now());  // whatever the test before left unconfirmed
  {
    gate::Change change(gate::steady_now() + 30.0);
    ASSERT_TRUE(change.held());
    change.confirm();
  }
  // Within the quiet time a start that cannot wait is refused.
  EXPECT_FALSE(gate::begin_start(gate::steady_now()).held());
  {
    auto start = gate::begin_start(gate::steady_now() + 30.0);
    ASSERT_TRUE(start.held());
    // A second start waits for the first.
    EXPECT_FALSE(gate::begin_start(gate::steady_now()).held());
    // A change that cannot wait is not made.
    EXPECT_FALSE(gate::Change(gate::steady_now() + 0.05).held());
    std::atomic<bool> changed{false};
    std::thread t([&] {
      gate::Change change(gate::steady_now() + 30.0);
      changed = change.held();
      change.confirm();
    });
    // The change waits while the start has not answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(changed.load());
    start.done();
    t.join();
    EXPECT_TRUE(changed.load());
  }
  // A cancelled wait gives up at once.
  EXPECT_FALSE(gate::begin_start(gate::steady_now() + 30.0, [] { return true; }).held());

  // A change not known to be carried out (its command not answered): no
  // start until tmux answers a command sent after it.
  { gate::Change unconfirmed(gate::steady_now() + 30.0); }
  EXPECT_FALSE(gate::begin_start(gate::steady_now() + 0.5).held());
  gate::answered(gate::steady_now());
  EXPECT_TRUE(gate::begin_start(gate::steady_now() + 30.0).held());

  // A client dropped while its server was silent: changes go on, starts wait.
  {
    auto silent = gate::silent_client();
    EXPECT_TRUE(gate::Change(gate::steady_now() + 0.05).held());
    gate::answered(gate::steady_now());
    EXPECT_FALSE(gate::begin_start(gate::steady_now() + 0.5).held());
  }
  EXPECT_TRUE(gate::begin_start(gate::steady_now() + 30.0).held());
}

// What ends or attaches a client of ours, against a real server stopped and
// resumed as a swapping machine does: the gate decides when, not the caller.
class ClientEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::create_session("keep", "sleep 600");
    const auto pane = qt::get_pane_id("keep");
    ASSERT_TRUE(pane);
    pane_ = *pane;
    const std::string pid = server_.check({"display-message", "-p", "#{pid}"});
    server_pid_ = static_cast<pid_t>(std::stol(pid));
  }
  void TearDown() override { ::kill(server_pid_, SIGCONT); }

  bool alive() { return server_.run({"has-session", "-t", "=quorvel-keep"}).returncode == 0; }
  static bool exited(pid_t pid) { return ::kill(pid, 0) != 0; }
  qc::Connection::Status ask(qc::Connection& conn, double timeout_s) {
    return conn.run({"display-message", "-p", "x"}, timeout_s, pane_).status;
  }
  // Whatever an earlier test left ending has ended and been answered for.
  static void gate_free() {
    ASSERT_TRUE(wait_until([] {
      qt::get_server().run({"display-message", "-p", "x"});
      return gate::begin_start(gate::steady_now() + 1.0).held();
    }, 30.0));
  }

  TmuxServer server_;
  std::string pane_;
  pid_t server_pid_ = 0;
};

// A client closed while another of ours has not answered its start lives on
// (its end would be told to the one introducing itself) and ends once that
// start has answered.
TEST_F(ClientEnds, NoClientEndsWhileOneOfOursStarts) {
  qc::Connection idle(qt::_tmux_cmd({})), starting(qt::_tmux_cmd({}));
  ASSERT_EQ(ask(idle, 10.0), qc::Connection::Status::Ok);
  const auto idle_pid = idle.client_pid();
  ASSERT_TRUE(idle_pid);
  gate_free();
  ASSERT_EQ(0, ::kill(server_pid_, SIGSTOP));
  EXPECT_EQ(ask(starting, 1.0), qc::Connection::Status::TimedOut);  // its attach is owed
  EXPECT_TRUE(starting.client_pid());
  idle.close();
  const bool kept = !exited(*idle_pid);
  ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
  EXPECT_TRUE(kept) << "a client of ours was ended while another was introducing itself";
  EXPECT_TRUE(wait_until([&] { return ask(starting, 10.0) == qc::Connection::Status::Ok; }, 30.0));
  EXPECT_TRUE(wait_until([&] { return exited(*idle_pid); }, 30.0));
  EXPECT_TRUE(alive());
}

// tmux tells the control clients of a client's end when it reads the closed
// socket, after the process has gone: an exit is a change not yet carried
// out until tmux answers a command sent after it.
TEST_F(ClientEnds, AClientThatEndedIsAnsweredForBeforeTheNextStart) {
  gate_free();
  qc::Connection conn(qt::_tmux_cmd({}));
  ASSERT_EQ(ask(conn, 10.0), qc::Connection::Status::Ok);
  const auto pid = conn.client_pid();
  ASSERT_TRUE(pid);
  conn.close();
  ASSERT_TRUE(wait_until([&] { return exited(*pid); }, 30.0));
  EXPECT_FALSE(gate::begin_start(gate::steady_now() + 1.0).held());
  qt::get_server().run({"display-message", "-p", "x"});
  EXPECT_TRUE(gate::begin_start(gate::steady_now() + 30.0).held());
  EXPECT_TRUE(alive());
}

// An attach client reaches tmux well after it was spawned on a stopped
// server: its attach is under way until it draws, whatever tmux answers
// meanwhile, and no control client of ours starts before.
TEST_F(ClientEnds, AnAttachIsUnderWayUntilTheClientDraws) {
  gate_free();
  ASSERT_EQ(0, ::kill(server_pid_, SIGSTOP));
  PtyConnection typed("quorvel-keep");
  typed.connect();
  gate::answered(gate::steady_now());  // a question sent after the spawn, answered
  const bool started = gate::begin_start(gate::steady_now() + 1.0).held();
  ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
  EXPECT_FALSE(started) << "a control client would start beside an attach not yet made";
  EXPECT_TRUE(gate::begin_start(gate::steady_now() + 30.0).held());
  typed.close();
}

// How a client of ours ends follows the state it is in (client_life.hpp):
// one that answers, or one that failed, is ended at once (killed if it does
// not exit); one dropped while its stopped server owes it a reply is never
// killed: it lives on, keeping starts of ours away, and ends by itself once
// the server reads again.
TEST_F(ClientEnds, AClientEndsAsItsStateSays) {
  using Status = qc::Connection::Status;
  struct Case {
    const char* name;
    bool stall;   // a command given up on while the server is stopped: its reply owed
    bool failed;  // then the client dies (killed by someone else)
  };
  const std::vector<Case> cases = {
      {"attached, dropped", false, false},
      {"silent, dropped", true, false},
      {"silent, failed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_free();
    qc::Connection conn(qt::_tmux_cmd({}));
    ASSERT_EQ(ask(conn, 10.0), Status::Ok);
    const auto pid = conn.client_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(0, ::kill(server_pid_, SIGSTOP));
    if (c.stall) {
      ASSERT_EQ(ask(conn, 4 * gate::QUIET_S), Status::TimedOut);
    }
    if (c.failed) {
      // Its server holds its output open: the end shows once the server runs again.
      ASSERT_EQ(0, ::kill(*pid, SIGKILL));
      ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
      // Not waited for as a silent one once it shows: the command finds it gone.
      EXPECT_TRUE(wait_until([&] { return ask(conn, 0.5) == Status::NotThere && !conn.client_pid(); }, 30.0));
    } else {
      conn.close();
    }
    if (c.stall && !c.failed) {
      // Past the time an ender would have killed it, it still runs, and no start of ours is made.
      std::this_thread::sleep_for(std::chrono::duration<double>(3 * qc::RESET_WAIT_S));
      EXPECT_FALSE(exited(*pid)) << "a client its silent server owed a reply was ended";
      EXPECT_FALSE(gate::begin_start(gate::steady_now() + 0.5).held());
    } else if (!c.failed) {
      EXPECT_TRUE(wait_until([&] { return exited(*pid); }, 30.0));
    }
    ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
    // It ends by itself (what the server still writes to it is read), and starts are made again.
    EXPECT_TRUE(wait_until([&] { return exited(*pid); }, 30.0));
    EXPECT_TRUE(wait_until([] {
      qt::get_server().run({"display-message", "-p", "x"});
      return gate::begin_start(gate::steady_now() + 1.0).held();
    }, 30.0));
    EXPECT_TRUE(alive());
  }
}

// A running client of ours whose command its stopped server has not
// answered holds the gate from the moment the reply is overdue (the command
// still waited for, then given up on): the other connection's start waits
// beside it, as a start queued next to it would be taken in with it when the
// server resumes. Once the server answers, the start proceeds.
TEST(ClientGate, AClientOwedAReplyKeepsOtherStartsAwayUntilItAnswers) {
  TmuxServer server;
  qt::create_session("keep", "sleep 600");
  const auto keep = qt::get_pane_id("keep");
  ASSERT_TRUE(keep);
  auto alive = [&] { return server.run({"has-session", "-t", "=quorvel-keep"}).returncode == 0; };
  const std::string out = server.check({"display-message", "-p", "#{pid}"});
  const pid_t pid = static_cast<pid_t>(std::stol(out));
  using Status = qc::Connection::Status;

  qc::Connection commands(qt::_tmux_cmd({}));
  ASSERT_EQ(commands.run({"display-message", "-p", "x"}, 10.0, *keep).status, Status::Ok);
  ASSERT_TRUE(wait_until([] { return gate::begin_start(gate::steady_now()).held(); }));

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  std::atomic<bool> asked{false};
  Status in_flight = Status::Ok;
  std::thread asking([&] {
    asked = true;
    in_flight = commands.run({"display-message", "-p", "x"}, 3.0, *keep).status;
  });
  ASSERT_TRUE(wait_until([&] { return asked.load(); }));
  std::this_thread::sleep_for(std::chrono::duration<double>(4 * gate::QUIET_S));

  // Owed while still waited for, and again once given up on: the other
  // connection's start waits (its watch stays asked), no client of its own.
  qc::Connection watch_conn(qt::_tmux_cmd({}));
  OutputWatch watch([](const std::string&) {}, 0.0, watch_conn);
  ASSERT_TRUE(watch.watch("keep", *keep));
  for (int round = 0; round < 2; ++round) {
    if (round == 1) asking.join();
    EXPECT_FALSE(gate::begin_start(gate::steady_now() + gate::QUIET_S).held()) << round;
    EXPECT_NE(watch_conn.run({"display-message", "-p", "y"}, 0.5, *keep).status, Status::Ok) << round;
    EXPECT_FALSE(watch_conn.client_pid().has_value()) << round;
  }
  EXPECT_EQ(in_flight, Status::TimedOut);

  ::kill(pid, SIGCONT);
  // The reply comes; then the other connection starts its client.
  EXPECT_TRUE(wait_until([&] { return commands.run({"display-message", "-p", "x"}, 10.0, *keep).status == Status::Ok; }));
  EXPECT_TRUE(wait_until([&] {
    if (!watch.watching("keep")) watch.watch("keep", *keep);
    return watch_conn.client_pid().has_value() && watch.watching("keep");
  }, 30.0));
  EXPECT_TRUE(alive());
}

// The plain runners refuse a session-changing command, written in full, as
// an alias or as a prefix, first or after ';': it runs only through
// Server::run_change, which holds the gate.
TEST(ClientGate, PlainRunnersRefuseSessionChanges) {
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
  // The gated runner makes the change.
  tmux.run_change(quorvel::core::tmux_client::ChangeCommand("rename-session", {"-t", "=quorvel-keep", "quorvel-kept"}));
  EXPECT_EQ(server.session_names(), std::vector<std::string>{"quorvel-kept"});
  EXPECT_EQ(tmux.run({"display-message", "-p", "x"}), "x\n");
}

}  // namespace
