// The output watch against a real tmux server.
#include "quorvel/core/output_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace tmux = quorvel::core::tmux;
using quorvel::core::masterline::OutputWatch;
using quorvel::core::masterline::PtyConnection;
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

// The watch follows the selection from the moment it is asked, its client
// still starting. A switch tmux ran before that client had attached would
// move the server's most recent client instead: here a connection typed
// into, whose keys would then reach another session.
TEST(OutputWatch, FollowingTheSelectionMovesNoOtherClient) {
  TmuxServer server;
  for (const char* name : {"typed", "b", "c"}) tmux::create_session(name, "sleep 600");
  const auto b = tmux::get_pane_id("b"), c = tmux::get_pane_id("c");
  ASSERT_TRUE(b && c);
  PtyConnection typed("quorvel-typed");
  typed.connect();
  auto session_of = [&](const std::string& control) {
    std::istringstream out(server.run({"list-clients", "-F", "#{client_control_mode} #{session_name}"}).stdout_text);
    for (std::string line; std::getline(out, line);)
      if (line.starts_with(control + " ")) return line.substr(control.size() + 1);
    return std::string();
  };
  ASSERT_TRUE(wait_until([&] { return session_of("0") == "quorvel-typed"; }, 10));
  for (int round = 0; round < 10; ++round) {
    OutputWatch watch([](const std::string&) {}, 0.0);
    ASSERT_TRUE(watch.watch("b", *b));
    ASSERT_TRUE(watch.watch("c", *c));
    ASSERT_TRUE(watch.watch("b", *b));
    // The watch ends where it was last asked to be.
    EXPECT_TRUE(wait_until([&] { return session_of("1") == "quorvel-b"; }, 10)) << "round " << round;
    EXPECT_EQ(session_of("0"), "quorvel-typed") << "round " << round;
    watch.stop();
    if (HasFailure()) break;
  }
  typed.close();
}

// tmux queues a command's reply behind the pane output pending for its
// client: the watch of a flooding session runs on a client of its own, and
// the client that runs the captures gets no pane output at all.
TEST(OutputWatch, AFloodingSessionIsWatchedOnAClientOtherThanTheCommands) {
  TmuxServer server;
  tmux::create_session("flood", "yes flood");
  tmux::create_session("quiet", "sleep 600");
  const auto flood = tmux::get_pane_id("flood"), quiet = tmux::get_pane_id("quiet");
  ASSERT_TRUE(flood && quiet);
  std::atomic<int> reports{0};
  OutputWatch watch([&](const std::string&) { ++reports; }, 0.0);
  ASSERT_TRUE(watch.watch("flood", *flood));
  ASSERT_TRUE(wait_until([&] { return reports.load() > 0; }, 10));
  auto& commands = tmux::detail::connection();
  const auto reply = commands.run({"display-message", "-p", "-t", *quiet, "#{session_name}"}, 10, *quiet);
  ASSERT_EQ(reply.status, quorvel::core::tmux_control::Connection::Status::Ok);
  EXPECT_EQ(reply.reply.stdout_text, "quorvel-quiet\n");
  const auto pid = commands.client_pid();
  ASSERT_TRUE(pid);
  // "<pid> <session> <flags>" of each control client.
  std::map<int, std::pair<std::string, std::string>> clients;
  std::istringstream out(
      server.check({"list-clients", "-F", "#{client_control_mode} #{client_pid} #{session_name} #{client_flags}"}));
  for (std::string line; std::getline(out, line);) {
    std::istringstream fields(line);
    int control = 0, client = 0;
    std::string session, flags;
    fields >> control >> client >> session >> flags;
    if (control) clients[client] = {session, flags};
  }
  ASSERT_TRUE(clients.contains(*pid));
  EXPECT_NE(clients[*pid].second.find("no-output"), std::string::npos) << clients[*pid].second;
  bool follows = false;
  for (const auto& [client, what] : clients)
    follows |= client != *pid && what.first == "quorvel-flood" && what.second.find("no-output") == std::string::npos;
  EXPECT_TRUE(follows) << "no other control client follows the flooding session";
  watch.stop();
  commands.close();
}

}  // namespace
